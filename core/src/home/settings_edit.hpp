#pragma once
// One read-change-write of settings.json at a time in this process, so two
// changes that meet (a key made while signing in) both survive.

#include <filesystem>
#include <functional>

#include "json_text.hpp"
#include "result.hpp"

namespace bc {

// Loads the settings afresh, lets `change` edit them and saves them. A
// failed change saves nothing and gives its error; so does a failed save.
Status edit_settings(const std::filesystem::path& home, const std::function<Status(Json&)>& change);

}  // namespace bc
