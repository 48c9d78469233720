// The desktop window's program, run by the main executable in its place when
// that is started with no arguments: the old copies of the program go out of
// its way, then the window opens.

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "desktop/app_start.hpp"
#include "home/home.hpp"
#include "home/log.hpp"
#include "home/server_record.hpp"
#include "net/server_client.hpp"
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

}  // namespace bc

int main() {
    bc::platform::ignore_broken_pipes();
    return bc::run_window_app();
}
