/*
 * Keeps the site account inside the settings' `site` object. sign_in has the site check a code,
 * then writes token, e-mail and the kept published record in one update_settings call. sign_out
 * erases the object, and the summary copies only email and published. site_gpu_server sends the
 * stored token to the site's /api/gpu and turns the answer into a URL and key. Every site call
 * blocks on the network.
 */
#include "site/account.hpp"

#include <chrono>

#include <fmt/format.h>

#include "home/log.hpp"
#include "home/settings.hpp"
#include "site/site_client.hpp"

namespace bc {

using namespace std::chrono_literals;

Json site_account_summary(const std::filesystem::path& home) { return site_account_from_settings(load_settings(home)); }

Json site_account_from_settings(const Json& settings) {
    const Json* site = json_member(settings, "site");
    // A missing `site` object or member gives null, so a signed-out owner reads {email: null,
    // published: null}.
    auto copy = [&](const char* key) -> Json {
        const Json* m = site ? json_member(*site, key) : nullptr;
        return m ? *m : Json();
    };
    return Json{{"email", copy("email")}, {"published", copy("published")}};
}

Status send_sign_in_code(std::string_view email) {
    auto answer = site_request("/api/auth/send-code", Json{{"email", std::string(email)}, {"purpose", "SIGN_IN"}}, std::nullopt);
    if (!answer) return fail(answer.error());
    return {};
}

Result<Json> sign_in(const std::filesystem::path& home, std::string_view email, std::string_view code) {
    auto answer = site_request("/api/auth/verify-code", Json{{"app", true}, {"code", std::string(code)}, {"email", std::string(email)}},
                               std::nullopt);
    if (!answer) return fail(answer.error());
    const std::string* token = json_string(*answer, "token");
    if (!token) return fail(fmt::format("{} did not send a token", kSiteName));
    const std::string* answered_email = json_string(*answer, "email");
    // The site's spelling of the address wins over the typed one whenever the site sends one.
    const std::string account_email = answered_email ? *answered_email : std::string(email);

    Status saved = update_settings(home, [&](Json& settings) -> Status {
        const Json* old = json_member(settings, "site");
        // Signing in again keeps the addresses already published; a published value that is not an
        // object becomes an empty object.
        const Json* published = old ? json_member(*old, "published") : nullptr;
        settings["site"] = Json{{"email", account_email},
                                {"published", published && published->is_object() ? *published : Json::object()},
                                {"token", *token}};
        return {};
    });
    if (!saved) return fail(saved.error());
    // Only the e-mail reaches the log, never the token.
    log_line(home, fmt::format("{}: signed in as {}", kSiteName, account_email));
    return site_account_summary(home);
}

Status sign_out(const std::filesystem::path& home) {
    return update_settings(home, [](Json& settings) -> Status {
        settings.erase("site");
        return {};
    });
}

Result<GpuServer> site_gpu_server(const std::filesystem::path& home) {
    auto token = site_token(home);
    if (!token)
        return fail(fmt::format("Sign in to {0} first (My Content \u2192 {0}), then press API again.", kSiteName));
    net::Request request;
    request.url = site_base_url() + "/api/gpu";
    request.timeout = 20s;
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
    auto sent = site_client().send(request);
    if (!sent) return fail(not_reachable(sent.error()));
    auto answer = read_site_answer(*sent);
    if (!answer) return fail(answer.error());
    const Json* running = json_member(*answer, "running");
    // Only a JSON true counts as running; a text "true" or a missing member falls through to the
    // site's message.
    if (running && running->is_boolean() && running->get<bool>()) {
        const std::string* url = json_string(*answer, "url");
        const std::string* key = json_string(*answer, "key");
        // Both url and key must be texts; either one missing is an error even while the server
        // runs.
        if (url && key) return GpuServer{*url, *key};
        return fail(fmt::format("{} sent no GPU server", kSiteName));
    }
    if (const std::string* message = json_string(*answer, "message")) return fail(*message);
    return fail(std::string("The GPU server (RunPod) is not running."));
}

}  // namespace bc
