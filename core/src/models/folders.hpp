#pragma once
// Ready-made places for the models folder, one per usable disk.

#include <filesystem>
#include <vector>

#include "json_text.hpp"
#include "platform/drives.hpp"

namespace bc {

// `DriveSuggestion`: {free, kind, label, path, suggest, total}.
std::vector<Json> models_folder_suggestions(const platform::DriveSources& sources);
std::vector<Json> models_folder_suggestions();

// {chosen, current, default, drives}. Blocking.
Json models_folder_choices(const std::filesystem::path& home);

}  // namespace bc
