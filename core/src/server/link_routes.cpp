/*
 * Starts and stops the one internet link held in the shared slot. Both handlers hold the slot's
 * lock for their whole run, so a start and a stop, or two starts, cannot interleave.
 */
#include "server/link_routes.hpp"

#include "home/log.hpp"
#include "server/app_state.hpp"
#include "http/replies.hpp"
#include "tunnel/link.hpp"

namespace bc {

asio::awaitable<Response> link_start_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    AppState& state = ctx.state;
    LinkSlot& slot = *state.link;
    auto guard = co_await slot.lock.lock();
    // A second start answers with the link already running instead of starting another.
    if (slot.link) co_return json_response(link_info(*slot.link));
    auto started = co_await start_link(state.home, state.port, state.tunnel, *state.blocking);
    if (!started) co_return error_reply(ErrorKind::Upstream, started.error());
    slot.set(std::move(started).value());
    co_return json_response(link_info(*slot.link));
}

asio::awaitable<Response> link_stop_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    AppState& state = ctx.state;
    LinkSlot& slot = *state.link;
    auto guard = co_await slot.lock.lock();
    // The link is taken out of the slot before it is stopped, leaving the slot empty; with no
    // link, stop still answers an empty object.
    std::optional<RunningLink> link = slot.take();
    if (link) {
        co_await stop_link(std::move(*link), *state.blocking);
        log_line(state.home, "internet link: stopped");
    }
    co_return json_response(Json::object());
}

}  // namespace bc
