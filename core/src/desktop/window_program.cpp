#include "desktop/window_program.hpp"

namespace bc {

namespace {

// The system's ending for programs (none on Linux) is kept.
std::filesystem::path beside(const std::filesystem::path& program, const char* name) {
    std::filesystem::path path = program.parent_path() / name;
    path += program.extension();
    return path;
}

}  // namespace

std::filesystem::path window_program_beside(const std::filesystem::path& main_program) {
    return beside(main_program, "brindlecast-window");
}

std::filesystem::path main_program_beside(const std::filesystem::path& window_program) {
    return beside(window_program, "brindlecast");
}

}  // namespace bc
