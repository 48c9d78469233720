#include "cli/supervisor.hpp"

#include <boost/asio.hpp>
#include "platform/process_v2.hpp"

#include <csignal>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "platform/platform.hpp"
#include "server/serve.hpp"

namespace bc {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

namespace {

constexpr auto kCrashWindow = std::chrono::seconds(300);
constexpr std::size_t kCrashesBeforeGivingUp = 5;

std::vector<bp::environment::key_value_pair> child_environment(const std::filesystem::path& home, bool first) {
    std::vector<bp::environment::key_value_pair> env;
    for (const auto& kv : bp::environment::current()) {
        auto key = kv.key();
        if (key == "BRINDLECAST_WORKER" || key == "BRINDLECAST_HOME" || (!first && key == "BRINDLECAST_NO_BROWSER"))
            continue;
        env.emplace_back(kv);
    }
    env.emplace_back("BRINDLECAST_WORKER", "1");
    env.emplace_back("BRINDLECAST_HOME", home.string());
    if (!first) env.emplace_back("BRINDLECAST_NO_BROWSER", "1");
    return env;
}

struct Pass {
    std::optional<platform::ChildEnd> end;
    std::string start_error;
    bool stop_requested = false;
};

// Starts one child and waits for it, passing Ctrl-C and SIGTERM on.
Pass run_child(const std::filesystem::path& home, const SuperviseOptions& o, bool first) {
    asio::io_context ctx;
    Pass pass;
    // Watch the signals before the child exists, so none slips past.
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    boost::system::error_code ec;
    auto env = child_environment(home, first);
    bp::process child = bp::default_process_launcher()(ctx.get_executor(), ec, o.executable, o.args,
                                                        bp::process_environment(env));
    if (ec) {
        pass.start_error = ec.message();
        return pass;
    }
    std::function<void(boost::system::error_code, int)> on_signal = [&](boost::system::error_code sec, int sig) {
        if (sec) return;
        pass.stop_requested = true;
        boost::system::error_code ignored;
        if (sig == SIGINT) child.interrupt(ignored);
        else child.request_exit(ignored);
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);
    child.async_wait([&](boost::system::error_code wec, int) {
        if (wec) pass.start_error = wec.message();
        else pass.end = platform::child_end_from_native(child.native_exit_code());
        signals.cancel();
    });
    ctx.run();
    return pass;
}

}  // namespace

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

int supervise(const std::filesystem::path& home, const SuperviseOptions& options) {
    using Clock = std::chrono::steady_clock;
    std::deque<Clock::time_point> crashes;
    bool first = true;
    for (;;) {
        const auto started = Clock::now();
        Pass pass = run_child(home, options, first);
        first = false;
        if (!pass.end) {
            std::cerr << fmt::format("error: could not start the server: {}\n", pass.start_error);
            return 1;
        }
        const platform::ChildEnd end = *pass.end;
        if (pass.stop_requested) return end.exit_code == 0 && !end.signal ? 0 : 1;
        if (!end.signal) {
            if (end.exit_code == static_cast<int>(ServeExit::Restart)) {
                log_line(home, "server: restarting");
                continue;
            }
            if (end.exit_code == 0) return 0;
            if (end.exit_code == static_cast<int>(ServeExit::CouldNotListen)) return 1;
        }
        const auto now = Clock::now();
        const std::string what =
            end.signal ? fmt::format("signal {}", *end.signal) : fmt::format("exit code {}", end.exit_code);
        const auto secs = now > started ? std::chrono::duration_cast<std::chrono::seconds>(now - started).count() : 0;
        log_line(home, fmt::format("server: stopped unexpectedly ({}) after {} s; starting it again", what, secs));
        while (!crashes.empty() && now - crashes.front() >= kCrashWindow) crashes.pop_front();
        const std::size_t earlier = crashes.size();
        crashes.push_back(now);
        if (earlier >= kCrashesBeforeGivingUp) {
            std::cerr << fmt::format("the server crashed {} times in 5 minutes; giving up (see {})\n", crashes.size(),
                                     log_path(home).string());
            return 1;
        }
        std::this_thread::sleep_for(options.crash_pause);
    }
}

int supervise_server(const std::filesystem::path& home) {
    auto exe = platform::executable_path();
    if (!exe) {
        std::cerr << fmt::format("error: {}\n", exe.error());
        return 1;
    }
    return supervise(home, SuperviseOptions{*exe, own_arguments()});
}

}  // namespace bc
