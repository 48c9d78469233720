#pragma once
// Running one command of the runtime set-up with its output streamed as lines.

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

// Reports "$ " and the arguments, runs the command (program first) with
// PIP_CACHE_DIR once that is known, and passes each line of its standard
// output and error to on_line as it arrives. A non-zero exit fails with
// "{program} failed:", a line feed and the last lines of its output.
boost::asio::awaitable<Status> run_with_lines(std::vector<std::string> args, LineCallback on_line);

}  // namespace bc
