#include "server/mode_routes.hpp"

#include <fmt/format.h>

#include "remote/forward.hpp"
#include "remote/mode.hpp"
#include "server/app_state.hpp"
#include "http/replies.hpp"

namespace bc {

asio::awaitable<Response> set_mode_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    auto change = [home = ctx.state.home, body = ctx.json, port = ctx.state.port] { return set_mode(home, body, port); };
    Result<Json> reply = co_await run_blocking(*ctx.state.gpu_calls, change);
    if (!reply) co_return error_reply(reply.failure());
    co_return json_response(*reply);
}

namespace {

asio::awaitable<Response> forward(AppState& state, Request& request, GpuServerAddress gpu) {
    auto query = decode_query(request.query.value_or(""));
    if (!query) co_return text_response(400, fmt::format("Failed to deserialize query string: {}", query.error()));
    if (auto refused = refuse_nobody(authenticate_request(state, request.peer, request.headers, *query)))
        co_return *refused;
    auto address = forward_address(gpu.url, request.path, request.query);
    if (!address) co_return text_response(400, fmt::format("Failed to deserialize query string: {}", address.error()));

    std::optional<std::string> body;
    if (request.body) {
        BodyRead read = co_await request.read_body(kForwardBodyLimit);
        if (read.outcome != BodyRead::Outcome::Read) co_return error_reply(413, "too big");
        body = std::move(read.text);
    } else if (request.method == Method::Post || request.method == Method::Put || request.method == Method::Patch) {
        body = std::string();
    }

    net::Request out;
    out.method = request.method_text;
    out.url = std::move(address).value();
    out.headers.emplace_back("x-bc-key", gpu.key);
    out.headers.emplace_back(std::string(kForwardedMarker), "1");
    // Named headers only: the caller's token, key, cookies and host stay here.
    for (auto& header : forwarded_request_headers(request.headers)) out.headers.push_back(std::move(header));
    // libcurl would add an accept header of its own.
    if (!request.headers.has("accept")) out.headers.emplace_back("accept", "");
    out.body = std::move(body);
    co_return co_await relay_to_gpu_server(std::move(out), *state.gpu_calls);
}

}  // namespace

Layer api_mode_forwarder(const std::shared_ptr<AppState>& state) {
    return [state](Request& request, const Service& next) -> asio::awaitable<Response> {
        // Read afresh for every request, so a switch applies to the next one.
        std::optional<GpuServerAddress> gpu;
        if (forwarded_path(request.path)) gpu = api_mode_settings(state->home);
        if (!gpu) co_return co_await next(request);
        // Sending it on would bring it back here, or to the server that sent it, for ever.
        if (request.headers.has(kForwardedMarker))
            co_return error_reply(508, kForwardLoopText);
        co_return co_await forward(*state, request, std::move(*gpu));
    };
}

}  // namespace bc
