#pragma once
// The one way the models code changes settings.json: read, change, save.

#include <filesystem>
#include <functional>

#include "json_text.hpp"
#include "result.hpp"

namespace bc {

Status edit_settings(const std::filesystem::path& home, const std::function<void(Json&)>& change);

}  // namespace bc
