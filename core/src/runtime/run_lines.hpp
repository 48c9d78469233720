#pragma once
// Running one command of the runtime set-up with its output streamed as lines.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/child_process.hpp"
#include "result.hpp"

namespace bc {

// Takes one line of text without its line end. The set-up calls it from its
// own task, one call at a time.
using LineCallback = platform::LineSink;

// Output lines kept for a failed command's error text.
inline constexpr std::size_t kKeptLines = 15;

// The pip cache folder of this process: the first value given is kept.
void remember_pip_cache_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> pip_cache_dir();

// A command that prints nothing and moves no byte (read or written, by it or
// its children) for this long is taken to hang and is stopped. Five minutes,
// or BRINDLECAST_SETUP_STALL_SECONDS when that is a whole number above 0.
std::chrono::milliseconds stall_limit();
// The limit in words ("5 minutes", "3 seconds").
std::string stall_limit_text();
// Begins the error text of a command stopped that way.
inline constexpr std::string_view kStalledText = "printed nothing and moved no data for";

// Reports "$ " and the arguments, runs the command (program first) with
// PIP_CACHE_DIR once that is known, and passes each line of its standard
// output and error to on_line as it arrives. A non-zero exit fails with
// "{program} failed:", a line feed and the last lines of its output; a command
// that stalls is killed and fails with "{program} printed nothing and moved no
// data for {time}; stopped it:", a line feed and its last lines.
boost::asio::awaitable<Status> run_with_lines(std::vector<std::string> args, LineCallback on_line);

}  // namespace bc
