/*
 * Reads the server's mode from the settings, builds the HTTP client every GPU server request uses,
 * and holds the rule a GPU server address must pass. set_mode runs in a fixed order: check the
 * mode, take the address and key from the body or the site account, normalize the address, reject
 * this server itself, probe /api/health without the key and /api/state with it, then write the
 * settings. Any failure before the write leaves the settings untouched.
 */
#include "remote/mode.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include "home/log.hpp"
#include "home/settings.hpp"
#include "site/account.hpp"
#include "unicode_text.hpp"
#include "version.hpp"

namespace bc {

using namespace std::chrono_literals;

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// An address of this computer (the only plain-http hosts allowed) on this server's own port.
bool is_this_server(std::string_view address, std::uint16_t own_port) {
    auto parsed = boost::urls::parse_uri(address);
    if (parsed.has_error()) return false;
    const std::string host(parsed->encoded_host());
    if (host != "localhost" && host != "127.0.0.1") return false;
    const std::uint16_t port = parsed->has_port() ? parsed->port_number() : (parsed->scheme() == "https" ? 443 : 80);
    return port == own_port;
}

}  // namespace

std::optional<GpuServerAddress> api_mode_settings(const std::filesystem::path& home) {
    return api_mode_from_settings(load_settings(home));
}

std::optional<GpuServerAddress> api_mode_from_settings(const Json& settings) {
    const std::string* mode = json_string(settings, "mode");
    if (!mode || *mode != "api") return std::nullopt;
    const Json* api = json_member(settings, "api");
    const std::string* url = api ? json_string(*api, "url") : nullptr;
    const std::string* key = api ? json_string(*api, "key") : nullptr;
    if (!url || !key || key->empty()) return std::nullopt;
    const std::string_view cut = without_trailing_slashes(*url);
    if (cut.empty()) return std::nullopt;
    return GpuServerAddress{std::string(cut), *key};
}

net::HttpClient gpu_server_client(std::chrono::seconds total) {
    net::ClientSettings settings;
    settings.user_agent = fmt::format("{}/{}", kAppName, kVersion);
    settings.connect_timeout = 15s;
    // The total bounds each request this client sends; set_mode passes 20 s and the state probe
    // passes 4 s.
    settings.request_timeout = total;
    // A GPU server's answer is relayed as it is; a redirect is an answer too.
    settings.follow_redirects = false;
    return net::HttpClient(std::move(settings));
}

Result<std::string> gpu_server_address(std::string_view typed) {
    auto parsed = boost::urls::parse_uri(typed);
    if (parsed.has_error() || !parsed->has_authority() || parsed->encoded_host().empty())
        return fail(std::string("give the GPU server's address, like https://quiet-fox-42.trycloudflare.com"));
    boost::urls::url url(*parsed);
    url.normalize_scheme();
    url.normalize_authority();
    const std::string scheme(url.scheme());
    const std::string host(url.encoded_host());
    const bool allowed = scheme == "https" || (scheme == "http" && (host == "localhost" || host == "127.0.0.1"));
    if (!allowed) return fail(std::string("the address must start with https://"));
    return std::string(without_trailing_slashes(url.buffer()));
}

Result<Json> set_mode(const std::filesystem::path& home, const Json& body, std::uint16_t own_port) {
    const std::string* mode = json_string(body, "mode");
    // A missing mode, a mode that is not text, and any other word all fail as Invalid before
    // anything is read or written.
    if (!mode || (*mode != "local" && *mode != "api")) return fail(ErrorKind::Invalid, std::string("mode: local or api"));

    if (*mode == "local") {
        // Only `mode` is rewritten; the saved `api` member is left as it was.
        Status saved = update_settings(home, [](Json& settings) -> Status {
            settings["mode"] = "local";
            return {};
        });
        if (!saved) return fail(ErrorKind::Invalid, saved.error());
        log_line(home, "mode: local (the models on this computer)");
        return Json{{"mode", "local"}};
    }

    std::string typed_url, key;
    bool found = false;
    const std::string* body_url = json_string(body, "url");
    // A url counts as given only if something is left after trimming. Otherwise the site account
    // supplies both the url and the key, and `found` records where they came from.
    if (body_url && !trim_unicode_space(*body_url).empty()) {
        typed_url = *body_url;
        key = std::string(trim_unicode_space(json_text(body, "key")));
    } else {
        auto hosted = site_gpu_server(home);
        // If the site cannot supply an address, the switch fails as Unavailable and nothing is
        // probed.
        if (!hosted) return fail(ErrorKind::Unavailable, hosted.error());
        typed_url = hosted->url;
        key = hosted->key;
        found = true;
    }
    auto address = gpu_server_address(trim_unicode_space(typed_url));
    if (!address) return fail(ErrorKind::Invalid, address.error());
    const std::string url = *address;
    if (is_this_server(url, own_port))
        return fail(ErrorKind::Invalid, fmt::format("{} is this server itself: give the address of the GPU server", url));
    // The address is checked before the key, so a bad address is reported even when the key is
    // empty too.
    if (key.empty()) return fail(ErrorKind::Invalid, std::string("give the GPU server's access key (bc-...)"));

    const net::HttpClient client = gpu_server_client(20s);
    net::Request health_request;
    health_request.url = url + "/api/health";
    auto health = client.send(health_request);
    if (!health) return fail(ErrorKind::Upstream, fmt::format("{} does not answer ({})", url, health.error()));
    auto health_json = health->json();
    const std::string* app = health_json ? json_string(*health_json, "app") : nullptr;
    // This fails when the body is not JSON, has no `app` text, or names another program.
    if (!app || *app != kAppName) return fail(ErrorKind::Upstream, fmt::format("{} is not a brindlecast server", url));

    net::Request state_request;
    state_request.url = url + "/api/state";
    state_request.headers.emplace_back("x-bc-key", key);
    auto state = client.send(state_request);
    if (!state) return fail(ErrorKind::Upstream, state.error());
    // Any status outside 2xx is reported as a rejected key, whatever the GPU server's actual
    // reason.
    if (state->status < 200 || state->status > 299)
        return fail(ErrorKind::Upstream, std::string("that access key is not one of the GPU server's keys"));
    auto state_json = state->json();
    if (!state_json) {
        // The parser's words are for the log; the owner is told what it means.
        log_line(home, fmt::format("GPU server: {}/api/state is not JSON: {}", url, state_json.error()));
        return fail(ErrorKind::Upstream, fmt::format("{} answered with something that is not a brindlecast server's "
                                                     "state: is it a brindlecast server of the same version?",
                                                     url));
    }

    // A member missing from either answer becomes null rather than failing the switch.
    const Json server{{"build", json_member_or_null(*health_json, "build")},
                      {"canSelect", json_member_or_null(*state_json, "canSelect")},
                      {"canFinal", json_member_or_null(*state_json, "canFinal")},
                      {"canImage", json_member_or_null(*state_json, "canImage")},
                      {"canDirect", json_member_or_null(*state_json, "canDirect")}};
    // Loaded again only now, so a change saved during the checks survives.
    Status saved = update_settings(home, [&](Json& settings) -> Status {
        settings["mode"] = "api";
        // `found` stays true only for a site-supplied address. gpu_state's site_note asks the site
        // for a new address only when this flag is set.
        settings["api"] = Json{{"found", found}, {"key", key}, {"url", url}};
        return {};
    });
    // If the write fails, the checks already passed are lost and nothing is switched.
    if (!saved) return fail(ErrorKind::Invalid, saved.error());
    log_line(home, fmt::format("mode: api ({}, build {})", url, compact_json(server["build"])));
    return Json{{"mode", "api"}, {"server", server}, {"url", url}};
}

}  // namespace bc
