/*
 * Holds the pieces shared by every call to the site: the base address, a fresh client per call,
 * the stored token, and the rule that turns an answer into a JSON body or an error text.
 * site_request builds a JSON POST from these and passes its answer to read_site_answer.
 */
#include "site/site_client.hpp"

#include <chrono>

#include <fmt/format.h>

#include "home/settings.hpp"
#include "platform/platform.hpp"
#include "version.hpp"

namespace bc {

using namespace std::chrono_literals;

std::string site_base_url() {
    if (auto v = platform::env("BRINDLECAST_SITE"); v && valid_utf8(*v))
        // Plain http only to this computer, for a site of our own on loopback.
        if (v->starts_with("https://") || v->starts_with("http://127.0.0.1:")) return *v;
    return fmt::format("https://{}", kSiteName);
}

net::HttpClient site_client() {
    net::ClientSettings settings;
    settings.user_agent = fmt::format("{}/{}", kAppName, kVersion);
    settings.connect_timeout = 15s;
    settings.follow_redirects = false;
    settings.outside = true;
    return net::HttpClient(std::move(settings));
}

std::optional<std::string> site_token(const std::filesystem::path& home) {
    // Settings are loaded again on each call, so a sign-out counts at once.
    const Json settings = load_settings(home);
    const Json* site = json_member(settings, "site");
    const std::string* token = site ? json_string(*site, "token") : nullptr;
    if (!token) return std::nullopt;
    return *token;
}

std::string not_reachable(const std::string& error) {
    if (net::is_unreachable(error)) return error;
    return fmt::format("{} is not reachable ({})", kSiteName, error);
}

Result<Json> site_request(std::string_view path, const Json& body, const std::optional<std::string>& token) {
    net::Request request = net::json_request("POST", site_base_url() + std::string(path), body);
    request.timeout = 60s;
    if (token) request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
    auto answer = site_client().send(request);
    if (!answer) return fail(not_reachable(answer.error()));
    return read_site_answer(*answer);
}

Result<Json> read_site_answer(const net::Response& answer) {
    const bool success = answer.status >= 200 && answer.status <= 299;
    auto parsed = parse_json(answer.body);
    const Json body = parsed ? std::move(parsed).value() : Json(nullptr);
    const Json* error = json_member(body, "error");
    // A 2xx answer whose body is not JSON still succeeds, with a null body. A 404 with
    // {"error":"gone"} gives "gone", and a 500 with an HTML page gives "{site} refused".
    if (success && (!error || error->is_null())) return body;
    if (error && error->is_string()) return fail(error->get<std::string>());
    return fail(fmt::format("{} refused", kSiteName));
}

}  // namespace bc
