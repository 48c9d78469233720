#pragma once
// GET /api/health: tells anyone who reaches the port that this program
// answers there, which build, and its process, port and uptime.

#include <cstdint>
#include <string>

#include "http/http.hpp"
#include "json_text.hpp"

namespace bc {

struct AppState;
struct Context;

struct HealthInfo {
    std::string app;
    std::uint64_t build = 0;
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    std::uint64_t uptime = 0;  // whole seconds since the server started
    std::string version;
};

HealthInfo health_info(const AppState& state);
Json to_json(const HealthInfo& info);

Response health_handler(Context& ctx);

}  // namespace bc
