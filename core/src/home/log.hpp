#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string_view>

namespace bc {

inline constexpr std::uintmax_t kLogRotateBytes = 20'000'000;

// Appends "{time} {message}" to the home's log, rotating it to "log.1" past
// the limit, and echoes the message to stderr unless BRINDLECAST_QUIET is set.
// Never fails: a line that cannot be written is lost.
void log_line(const std::filesystem::path& home, std::string_view message);

// The end of a detached task: logs "{what} ended: {error}" when an exception
// ended it, so that background work never dies silently.
void log_task_end(const std::filesystem::path& home, std::string_view what, std::exception_ptr error);

}  // namespace bc
