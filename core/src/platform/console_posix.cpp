/*
 * Asks isatty whether standard error's descriptor is a terminal.
 */
#include "platform/console.hpp"

#include <unistd.h>

namespace bc::platform {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace bc::platform
