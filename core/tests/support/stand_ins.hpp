#pragma once
// Stand-in programs that tests put first on PATH.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "temp_home.hpp"

namespace bc::testing {

inline void write_script(const std::filesystem::path& path, const std::string& text) {
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

}  // namespace bc::testing
