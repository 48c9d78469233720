// The program's entry: the command line when it has arguments, else the
// desktop window, after the old copies of the program are out of its way.

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/run.hpp"
#include "cli/server_client.hpp"
#include "desktop/app_start.hpp"
#include "home/home.hpp"
#include "home/server_record.hpp"
#include "home/log.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "window/app_shell.hpp"

namespace bc {

namespace {

int run_window_app() {
    const auto home = home_dir();
    OldInstanceEffects effects;
    effects.probe = [&home] { return server_health(home); };
    effects.stop_own = [&home](const std::optional<Json>& health) {
        const OldServerStop old = stop_server_processes(health, server_port(home));
        if (old.left_alone) log_line(home, fmt::format("app: {}", *old.left_alone));
        const bool server = old.stopped;
        // A window of another build would otherwise keep the single-instance
        // guard and take this start over.
        const auto window = running_window_process();
        const bool other_window = window && platform::kill_process_tree(*window);
        // Its guard goes with it only once the process is gone; until then a
        // new window would take it for a running one and hand over to it.
        for (int i = 0; other_window && i < 50 && running_window_process(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return server || other_window;
    };
    effects.log = [&home](const std::string& line) { log_line(home, line); };
    effects.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    stop_old_instances(effects);
    return run_app_shell();
}

}  // namespace

int app_main(const std::vector<std::string>& args) {
    if (choose_mode(args) == AppMode::CommandLine) return run_cli(args);
    return run_window_app();
}

}  // namespace bc

int main(int argc, char** argv) {
    // In every role: a client that goes away ends its own connection, not the program.
    bc::platform::ignore_broken_pipes();
    return bc::app_main(std::vector<std::string>(argv, argv + argc));
}
