#pragma once

#include "result.hpp"

namespace bc {

// Exit codes of the command line; `serve` returns its own (0, 75, 3, 1).
enum class ExitCode : int {
    Ok = 0,
    Failed = 1,
    Refused = 2,  // the parser refused the command line
};

// How every subcommand ends: a failure is written as "error: {}" to the
// standard error stream and exits with 1.
ExitCode finish_command(const Status& result);

}  // namespace bc
