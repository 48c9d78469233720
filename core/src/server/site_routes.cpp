/*
 * Owner-only routes for the site account: sending a sign-in code, verifying it, signing out, and
 * publishing a result file. Each handler copies what it needs from the JSON body into a lambda,
 * runs the call on the blocking pool, and turns a failure into an error reply.
 */
#include "server/site_routes.hpp"

#include "server/app_state.hpp"
#include "async/async.hpp"
#include "http/replies.hpp"
#include "site/account.hpp"
#include "site/publish.hpp"
#include "unicode_text.hpp"

namespace bc {

asio::awaitable<Response> send_code_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    // Spaces around the email are trimmed before it is sent.
    auto send = [email = std::string(trim_unicode_space(json_text(ctx.json, "email")))] {
        return send_sign_in_code(email);
    };
    Status sent = co_await run_blocking(*ctx.state.blocking, send);
    if (!sent) co_return error_reply(ErrorKind::Invalid, sent.error());
    co_return ok_reply();
}

asio::awaitable<Response> verify_code_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    auto verify = [home = ctx.state.home, email = std::string(trim_unicode_space(json_text(ctx.json, "email"))),
                   code = std::string(trim_unicode_space(json_text(ctx.json, "code")))] {
        // The summary that sign_in returns is passed on as the response body.
        return sign_in(home, email, code);
    };
    Result<Json> summary = co_await run_blocking(*ctx.state.blocking, verify);
    if (!summary) co_return error_reply(ErrorKind::Invalid, summary.error());
    co_return json_response(*summary);
}

asio::awaitable<Response> sign_out_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    auto leave = [home = ctx.state.home] { return sign_out(home); };
    Status done = co_await run_blocking(*ctx.state.blocking, leave);
    if (!done) co_return error_reply(ErrorKind::Invalid, done.error());
    co_return ok_reply();
}

asio::awaitable<Response> publish_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    auto publish = [home = ctx.state.home, file = std::string(json_text(ctx.json, "file")),
                    title = std::string(json_text(ctx.json, "title"))] { return publish_file(home, file, title); };
    Result<std::string> url = co_await run_blocking(*ctx.state.blocking, publish);
    // A publishing failure is reported as Upstream; the other handlers here report Invalid.
    if (!url) co_return error_reply(ErrorKind::Upstream, url.error());
    co_return json_response(Json{{"url", *url}});
}

}  // namespace bc
