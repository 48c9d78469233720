#pragma once
// Freeing disk space: one kind of leftover at a time, or one model.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace bc {

// Removes a folder tree (links removed as links) or a file; gives the size it
// measured first, whether or not the removal went through.
std::uint64_t free_path(const std::filesystem::path& path);

// "partial", "cache", "uploads", "runtime" or "unused": the bytes freed.
// Touches no worker; the server stops it first for "runtime" and "unused".
Result<std::uint64_t> clean_space(const std::filesystem::path& home, std::string_view kind);

// Deletes a model's folder and its download staging folder; a custom model
// without a folder leaves `customModels` instead ("Forget").
Status remove_model(const std::filesystem::path& home, std::string_view id);

}  // namespace bc
