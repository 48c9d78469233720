#include "remote/gpu_state.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "home/log.hpp"
#include "home/settings.hpp"
#include "site/account.hpp"

namespace bc {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Whether the site may be asked now; at most once in 30 s for the whole
// process, the time taken before the site is asked.
bool site_check_due() {
    static std::mutex mutex;
    static std::optional<Clock::time_point> last;
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    if (last && now - *last < 30s) return false;
    last = now;
    return true;
}

bool found_by_site(const std::filesystem::path& home) {
    const Json settings = load_settings(home);
    const Json* api = json_member(settings, "api");
    const Json* found = api ? json_member(*api, "found") : nullptr;
    return found && found->is_boolean() && found->get<bool>();
}

// Why the GPU server failed as the site may explain it, or nothing.
std::optional<std::string> site_note(const std::filesystem::path& home, const GpuServerAddress& gpu) {
    if (!found_by_site(home) || !site_check_due()) return std::nullopt;
    auto hosted = site_gpu_server(home);
    if (!hosted) return hosted.error();
    if (hosted->url == gpu.url) return std::nullopt;
    // The same rule as a typed address: the key goes nowhere but https (or this computer).
    auto url = gpu_server_address(hosted->url);
    if (!url) return url.error();
    (void)update_settings(home, [&](Json& settings) -> Status {
        settings["api"] = Json{{"found", true}, {"key", hosted->key}, {"url", *url}};
        return {};
    });
    log_line(home, fmt::format("mode: api, the GPU server is now at {}", *url));
    return std::string("the GPU server moved; connecting again\u2026");
}

// "401 Unauthorized"; a code without a standard phrase gets a stand-in.
std::string refusal_status(int status) {
    std::string text = net::status_text(status);
    if (text.find(' ') == std::string::npos) text = fmt::format("{:03} <unknown status code>", status);
    return text;
}

}  // namespace

Json gpu_server_members(const std::filesystem::path& home, const GpuServerAddress& gpu) {
    net::Request request;
    request.url = fmt::format("{}/api/state", gpu.url);
    request.headers.emplace_back("x-bc-key", gpu.key);
    request.headers.emplace_back(std::string(kForwardedMarker), "1");
    auto answer = gpu_server_client(4s).send(request);
    std::string error;
    if (!answer) error = fmt::format("the GPU server does not answer ({})", answer.error());
    else if (answer->status == 508) error = fmt::format("the GPU server refused: {}", kForwardLoopText);
    else if (answer->status < 200 || answer->status > 299)
        error = fmt::format("the GPU server refused ({})", refusal_status(answer->status));
    if (error.empty()) {
        auto json = answer->json();
        if (json) {
            Json out;
            for (const char* member : {"jobs", "canSelect", "canFinal", "canImage", "canDirect", "worker"})
                out[member] = json_member_or_null(*json, member);
            out["apiOk"] = true;
            return out;
        }
        error = json.error();
    }
    const std::optional<std::string> note = site_note(home, gpu);
    return Json{{"canSelect", false}, {"canFinal", false}, {"canImage", false}, {"canDirect", false},
                {"jobs", Json::array()}, {"apiOk", false}, {"apiError", note ? *note : error}};
}

}  // namespace bc
