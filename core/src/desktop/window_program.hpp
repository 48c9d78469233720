#pragma once
// The window is a program of its own beside the main executable: the main
// one runs it in its place when started with no arguments, so the server and
// the command line load none of the window's libraries.

#include <filesystem>

namespace bc {

// The window's program beside the main executable at `main_program`.
std::filesystem::path window_program_beside(const std::filesystem::path& main_program);

// The main executable beside the window's program at `window_program`: the
// one the window starts the server with.
std::filesystem::path main_program_beside(const std::filesystem::path& window_program);

}  // namespace bc
