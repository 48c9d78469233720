#pragma once
// The desktop window: one GTK window with a web view that opens on its own
// first page, the command bridge for the pages it shows, and the
// single-instance guard.

#include <cstdint>
#include <optional>

namespace bc {

// Runs the window until it closes. A second start hands over to the first
// window and ends with 0. When the window cannot start: 101.
int run_app_shell();

// The process of the window already running for this user, if any.
std::optional<std::int64_t> running_window_process();

}  // namespace bc
