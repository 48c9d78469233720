/*
 * Makes sure a server of this build answers on the settings port for the window, and stops it on
 * request. real_server_effects binds each effect to the home, and ensure_server and server_stop
 * only drive those effects, probing every 250 ms, so tests can hand in their own. Before any stop
 * request goes out, whatever holds the port is checked to be this program's server.
 */
#include "desktop/server_control.hpp"

#include <thread>

#include <fmt/format.h>

#include "desktop/app_start.hpp"
#include "home/home.hpp"
#include "home/server_record.hpp"
#include "home/settings.hpp"
#include "net/server_client.hpp"
#include "platform/child_process.hpp"
#include "version.hpp"

namespace bc {

namespace {

constexpr auto kProbePause = std::chrono::milliseconds(250);
// 30 s of stop waiting is 120 probes, and kStartRounds gives the same 30 s after a start (120 ×
// 250 ms), matching the failure message of ensure_server.
constexpr int kStopSeconds = 30;
constexpr int kStartRounds = 120;

}  // namespace

ServerEffects real_server_effects(const std::filesystem::path& home, Result<std::filesystem::path> executable) {
    ServerEffects effects;
    effects.probe = [home] { return server_health(home); };
    effects.check_own_server = [home]() -> Status {
        auto own = own_server_on_port(server_port(home));
        if (!own) return fail(own.error());
        return {};
    };
    effects.request_stop = [home]() -> Status {
        // The owner token goes to a server of ours only.
        if (auto own = own_server_on_port(server_port(home)); !own) return fail(own.error());
        auto answer = server_request(home, "POST", "/api/server/stop");
        if (!answer) return fail(answer.error());
        return {};
    };
    // An executable path that could not be found is reported only when a start is attempted.
    effects.start_server = [home, executable = std::move(executable)]() -> Status {
        if (!executable) return fail(executable.error());
        // The server resolves the same home as the window that probes it.
        Status started = platform::start_detached({executable->string(), "serve", "--no-browser"},
                                                  {{"BRINDLECAST_QUIET", "1"}, {"BRINDLECAST_HOME", home.string()}});
        if (!started) return fail(fmt::format("could not start the server: {}", started.error()));
        return {};
    };
    effects.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // The port is read at each call rather than once here, so the address given after a start is
    // read after that start.
    effects.page_address = [home] { return fmt::format("http://127.0.0.1:{}/", server_port(home)); };
    effects.log_file = log_path(home);
    return effects;
}

bool is_this_build(const std::optional<Json>& health) {
    if (!health) return false;
    const Json* build = json_member(*health, "build");
    if (!build || !build->is_number()) return false;
    // Each JSON number kind is compared in its own type: a build written as 12.0 would match a
    // kBuild of 12, and a missing or non-number build never matches.
    if (build->is_number_float()) return build->get<double>() == kBuild;
    if (build->is_number_unsigned()) return build->get<std::uint64_t>() == static_cast<std::uint64_t>(kBuild);
    return build->get<std::int64_t>() == kBuild;
}

bool wait_until_stopped(const ServerEffects& effects, int seconds) {
    // A seconds value of 0 or less makes no probe and gives false.
    for (int round = 0; round < seconds * 4; ++round) {
        if (!effects.probe()) return true;
        effects.pause(kProbePause);
    }
    return false;
}

Result<std::string> ensure_server(const ServerEffects& effects) {
    const std::optional<Json> health = effects.probe();
    if (is_this_build(health)) return effects.page_address();
    if (health) {
        // A listener that is not provably ours ends the call before any stop request, so nothing
        // else on the port is asked to stop.
        if (Status own = effects.check_own_server(); !own) return fail(own.error());
        // Its answer does not matter: only whether it goes away.
        (void)effects.request_stop();
        if (!wait_until_stopped(effects, kStopSeconds))
            return fail(fmt::format("a brindlecast server of build {} is running and did not stop",
                                    json_member_or_null(*health, "build").dump()));
    }
    if (Status started = effects.start_server(); !started) return fail(started.error());
    for (int round = 0; round < kStartRounds; ++round) {
        // Any answer ends this wait, not only one from a server of this build.
        if (effects.probe()) return effects.page_address();
        effects.pause(kProbePause);
    }
    return fail(fmt::format("the server did not answer within 30 seconds; see {}", effects.log_file.string()));
}

Status server_stop(const ServerEffects& effects) {
    // Nothing answering counts as already stopped.
    if (!effects.probe()) return {};
    if (Status asked = effects.request_stop(); !asked) return asked;
    if (!wait_until_stopped(effects, kStopSeconds)) return fail("the server did not stop within 30 seconds");
    return {};
}

}  // namespace bc
