#pragma once
// The console's lines for long work: set-up output and download progress, all
// on the standard error stream.

#include <cstdint>
#include <string_view>

namespace bc {

// The command line's line callback: the line and a line end, in one write.
void cli_line_callback(std::string_view line);

// On a terminal one line rewritten in place; elsewhere one line per 5% step
// and one whenever done reaches total.
void print_progress(std::uint64_t done, std::uint64_t total, std::string_view what);

}  // namespace bc
