#pragma once
// The console this process writes to.

namespace bc::platform {

// True when the standard error stream is an interactive terminal; a file or a pipe is not.
bool stderr_is_terminal();

}  // namespace bc::platform
