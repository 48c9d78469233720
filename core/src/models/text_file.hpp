#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bc {

// The whole file, or nothing when it cannot be opened or read (a folder included).
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace bc
