/*
 * Reads a whole file as raw bytes into a string; anything but an existing regular file, or a
 * failed open or read, yields no value.
 */
#include "models/text_file.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace bc {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(s).str();
}

}  // namespace bc
