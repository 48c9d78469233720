#include "desktop/app_start.hpp"

#include <fmt/format.h>

#include "desktop/server_control.hpp"
#include "platform/processes.hpp"
#include "version.hpp"

namespace bc {

namespace {

constexpr int kStopProbes = 40;
constexpr auto kProbePause = std::chrono::milliseconds(250);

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

bool stop_server_processes(const std::optional<Json>& health) {
    const auto pid = reported_pid(health);
    if (!pid) return false;
    // A server under its supervisor would only be started again: end the supervisor's tree.
    std::int64_t top = *pid;
    if (auto parent = platform::own_parent_process(*pid); parent && platform::same_executable(*parent, *pid))
        top = *parent;
    return platform::kill_process_tree(top);
}

}  // namespace bc
