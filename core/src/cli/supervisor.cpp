/*
 * Keeps the server running. supervise starts the same executable as a child with
 * BRINDLECAST_WORKER set and waits for it. It starts the child again after a requested restart or
 * an unexpected end, and gives up after too many crashes within five minutes. Only the first child
 * may open a browser; later children get BRINDLECAST_NO_BROWSER. The loop ends on a clean exit, a
 * stop request, a failed start or a failed listen.
 */
#include "cli/supervisor.hpp"

#include <deque>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "platform/platform.hpp"
#include "platform/supervised_child.hpp"
#include "server/serve.hpp"

namespace bc {

namespace {

constexpr auto kCrashWindow = std::chrono::seconds(300);
// Allows five crashes within the 300-second window; the sixth ends the supervisor.
constexpr std::size_t kCrashesBeforeGivingUp = 5;

using Pass = platform::SupervisedRun;

// Starts one child and waits for it, passing Ctrl-C and SIGTERM on.
Pass run_child(const std::filesystem::path& home, const SuperviseOptions& o, bool first) {
    // Both variables are removed and then set, so the child never inherits the caller's values and
    // always gets this home.
    std::vector<std::string> unset = {"BRINDLECAST_WORKER", "BRINDLECAST_HOME"};
    std::vector<std::pair<std::string, std::string>> set = {{"BRINDLECAST_WORKER", "1"},
                                                            {"BRINDLECAST_HOME", home.string()}};
    // Every child after the first gets BRINDLECAST_NO_BROWSER=1, replacing any value it would
    // inherit.
    if (!first) {
        unset.push_back("BRINDLECAST_NO_BROWSER");
        set.emplace_back("BRINDLECAST_NO_BROWSER", "1");
    }
    return platform::run_supervised_child(o.executable, o.args, unset, set);
}

}  // namespace

std::vector<std::string> own_arguments() { return platform::own_arguments(); }

int supervise(const std::filesystem::path& home, const SuperviseOptions& options) {
    using Clock = std::chrono::steady_clock;
    std::deque<Clock::time_point> crashes;
    bool first = true;
    for (;;) {
        const auto started = Clock::now();
        Pass pass = run_child(home, options, first);
        first = false;
        // No end means the child could not be started at all, and that is not retried.
        if (!pass.end) {
            std::cerr << fmt::format("error: could not start the server: {}\n", pass.start_error);
            return 1;
        }
        const platform::ChildEnd end = *pass.end;
        // After Ctrl-C or SIGTERM the supervisor ends with the child. It returns 0 only when the
        // child exited with code 0 and not by a signal, and 1 otherwise.
        if (pass.stop_requested) return end.exit_code == 0 && !end.signal ? 0 : 1;
        if (!end.signal) {
            // A requested restart is not counted as a crash, and the next child starts at once,
            // with no pause.
            if (end.exit_code == static_cast<int>(ServeExit::Restart)) {
                log_line(home, "server: restarting");
                continue;
            }
            if (end.exit_code == 0) return 0;
            // A child that could not listen is not started again; the supervisor exits with 1.
            if (end.exit_code == static_cast<int>(ServeExit::CouldNotListen)) return 1;
        }
        const auto now = Clock::now();
        const std::string what =
            end.signal ? fmt::format("signal {}", *end.signal) : fmt::format("exit code {}", end.exit_code);
        // Whole seconds the child ran, truncated; 0 when no time passed.
        const auto secs = now > started ? std::chrono::duration_cast<std::chrono::seconds>(now - started).count() : 0;
        log_line(home, fmt::format("server: stopped unexpectedly ({}) after {} s; starting it again", what, secs));
        while (!crashes.empty() && now - crashes.front() >= kCrashWindow) crashes.pop_front();
        const std::size_t earlier = crashes.size();
        crashes.push_back(now);
        // Example: with crashes at 0, 60, 120, 180 and 240 s still in the window, a sixth at 250 s
        // finds earlier = 5, gives up, and reports 6 crashes.
        if (earlier >= kCrashesBeforeGivingUp) {
            std::cerr << fmt::format("the server crashed {} times in 5 minutes; giving up (see {})\n", crashes.size(),
                                     log_path(home).string());
            return 1;
        }
        // Each unexpected end waits crash_pause before the next start.
        std::this_thread::sleep_for(options.crash_pause);
    }
}

// The child is this same executable, run with this process's own arguments.
int supervise_server(const std::filesystem::path& home) {
    auto exe = platform::executable_path();
    if (!exe) {
        std::cerr << fmt::format("error: {}\n", exe.error());
        return 1;
    }
    return supervise(home, SuperviseOptions{*exe, own_arguments()});
}

}  // namespace bc
