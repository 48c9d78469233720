/*
 * Turns a subcommand's Status into the process exit code. A failure's message goes to the standard
 * error stream in a single write, flushed at once.
 */
#include "cli/exit_code.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace bc {

ExitCode finish_command(const Status& result) {
    if (result) return ExitCode::Ok;
    std::string line = fmt::format("error: {}\n", result.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return ExitCode::Failed;
}

}  // namespace bc
