/*
 * Builds the health reply from the build constants, the process id, the server's port and the
 * whole seconds since the state was created.
 */
#include "server/health.hpp"

#include <chrono>

#include "http/replies.hpp"
#include "platform/platform.hpp"
#include "server/app_state.hpp"
#include "server/context.hpp"
#include "version.hpp"

namespace bc {

HealthInfo health_info(const AppState& state) {
    auto since = std::chrono::steady_clock::now() - state.start_time;
    // Truncates to whole seconds; the next line turns any count that is not above zero into 0.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return HealthInfo{kAppName, static_cast<std::uint64_t>(kBuild), platform::process_id(), state.port,
                      seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0, kVersion};
}

Json to_json(const HealthInfo& info) {
    return Json{{"app", info.app},   {"build", info.build},   {"pid", info.pid},
                {"port", info.port}, {"uptime", info.uptime}, {"version", info.version}};
}

// No authentication: anyone who reaches the port gets this reply.
Response health_handler(Context& ctx) { return json_response(to_json(health_info(ctx.state))); }

}  // namespace bc
