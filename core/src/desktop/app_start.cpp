/*
 * Chooses between command line and window at start, and clears a running copy of another build
 * before the window opens. stop_old_instances acts only through the effects it is handed, while
 * stop_server_processes trusts a health answer's pid only after own_server_on_port shows that this
 * pid holds the port under this program's executable name.
 */
#include "desktop/app_start.hpp"

#include <fmt/format.h>

#include "desktop/server_control.hpp"
#include "platform/processes.hpp"
#include "version.hpp"

namespace bc {

namespace {

// With kProbePause, 40 probes 250 ms apart wait at most about 10 s for the old server to go.
constexpr int kStopProbes = 40;
constexpr auto kProbePause = std::chrono::milliseconds(250);
constexpr std::string_view kExecutableName = "brindlecast";

// Only a positive integer "pid" counts; a missing answer, a missing or non-integer member, or 0
// and below give nothing.
std::optional<std::int64_t> reported_pid(const std::optional<Json>& health) {
    if (!health) return std::nullopt;
    const Json* pid = json_member(*health, "pid");
    if (!pid || !pid->is_number_integer()) return std::nullopt;
    const auto value = pid->get<std::int64_t>();
    if (value <= 0) return std::nullopt;
    return value;
}

}  // namespace

AppMode choose_mode(const std::vector<std::string>& args) {
    // args[0] is the program's own path, so {"brindlecast", "serve"} runs the command line, while
    // {"brindlecast"} or a first argument such as "-psn_0_123" opens the window.
    if (args.size() >= 2 && !args[1].starts_with("-psn_")) return AppMode::CommandLine;
    return AppMode::Window;
}

void stop_old_instances(const OldInstanceEffects& effects) {
    const std::optional<Json> health = effects.probe();
    if (is_this_build(health)) return;
    if (!effects.stop_own(health)) return;
    effects.log(fmt::format("app: build {} started; the running copy of another build was stopped", kBuild));
    for (int attempt = 0; attempt < kStopProbes; ++attempt) {
        if (!effects.probe()) return;
        effects.pause(kProbePause);
    }
}

Result<std::int64_t> own_server_on_port(std::uint16_t port) {
    const auto holder = platform::listening_process(port);
    const auto name = holder ? platform::executable_name(*holder) : std::nullopt;
    if (!name || *name != kExecutableName)
        return fail(fmt::format("something other than a brindlecast server listens on 127.0.0.1:{}; it was left alone",
                                port));
    return *holder;
}

OldServerStop stop_server_processes(const std::optional<Json>& health, std::uint16_t port) {
    const auto pid = reported_pid(health);
    if (!pid) return {};
    // The answer's word is not enough: whatever listens there could name any process.
    auto holder = own_server_on_port(port);
    if (!holder) return {false, holder.error()};
    if (*holder != *pid)
        return {false, fmt::format("the server on 127.0.0.1:{} names another process than its own; it was left alone",
                                   port)};
    // A server under its supervisor would only be started again: end the supervisor's tree.
    std::int64_t top = *pid;
    // The parent's tree is ended in place of the server's only when the parent runs the same
    // executable, as a supervising "serve" does; otherwise only the server's own tree goes.
    if (auto parent = platform::own_parent_process(*pid); parent && platform::same_executable(*parent, *pid))
        top = *parent;
    return {platform::kill_process_tree(top), std::nullopt};
}

}  // namespace bc
