#include "cli/progress.hpp"

#include <atomic>
#include <cstdio>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "home/home.hpp"
#include "platform/console.hpp"

namespace bc {

namespace {

// Shared by every report of the process; all ones is no step.
std::atomic<std::uint64_t> last_step{std::numeric_limits<std::uint64_t>::max()};

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void cli_line_callback(std::string_view line) { write_stderr(fmt::format("{}\n", line)); }

void print_progress(std::uint64_t done, std::uint64_t total, std::string_view what) {
    // An unknown total says nothing worth a line (a set-up reports none).
    if (total == 0) return;
    const std::uint64_t percent = total == 0 ? 0 : done * 100 / total;
    const std::string report = fmt::format("  {}: {} of {} ({}%)", what, human_size(done), human_size(total), percent);
    if (platform::stderr_is_terminal()) {
        write_stderr(fmt::format("\r{}    {}", report, done >= total ? "\n" : ""));
        return;
    }
    const std::uint64_t step = percent / 5;
    if (last_step.exchange(step) == step && done < total) return;
    write_stderr(report + "\n");
}

}  // namespace bc
