#pragma once

#include "result.hpp"

namespace bc {

enum class ExitCode : int { Ok = 0, Failed = 1 };

// How every subcommand ends: a failure is written as "error: {}" to the
// standard error stream and exits with 1.
ExitCode finish_command(const Status& result);

}  // namespace bc
