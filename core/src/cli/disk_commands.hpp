#pragma once
// `models`, `remove`, `models-dir`, `space` and `clean`: in this process, on
// the home folder, printing to the standard output.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.hpp"
#include "result.hpp"

namespace bc {

// The printed forms, from the reports as they are.
std::string models_listing(const Json& report);
std::string space_listing(const Json& report);
std::string drives_listing(const std::string& current, const std::vector<Json>& drives);

Status run_models_command(const std::filesystem::path& home);
Status run_remove_command(const std::filesystem::path& home, std::string_view model);
Status run_space_command(const std::filesystem::path& home);
Status run_clean_command(const std::filesystem::path& home, std::string_view what);
// Without a path: the current folder and the suggestions. With one: the move,
// refused while a server answers (its tasks would race it).
Status run_models_dir_command(const std::filesystem::path& home, const std::optional<std::string>& path);

}  // namespace bc
