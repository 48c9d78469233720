/*
 * Joins the router's per-request inputs with the shared AppState: bind_routes wraps each sync or
 * async handler in a lambda that builds a Context and calls the handler with it.
 */
#include "server/context.hpp"

#include <utility>

#include "server/app_state.hpp"

namespace bc {

Caller Context::caller() const { return authenticate_request(state, request.peer, request.headers, query); }

std::vector<HttpRoute> bind_routes(std::shared_ptr<AppState> state, std::vector<Route> routes) {
    std::vector<HttpRoute> out;
    out.reserve(routes.size());
    for (Route& r : routes) {
        // Each route is treated as either sync or async; when sync() is null, async() is
        // dereferenced as if non-null.
        if (const Handler::Sync* f = r.handler.sync()) {
            auto bound = [state, f = *f](RouteInputs& in) -> Response {
                // The local copy holds the state for the length of this call, even if the route
                // table holding the lambda is dropped meanwhile.
                std::shared_ptr<AppState> keep = state;
                Context ctx{std::move(in), *keep};
                return f(ctx);
            };
            out.push_back(HttpRoute{r.method, std::move(r.path), RouteHandler(std::move(bound)), r.inputs, r.body_limit});
        } else {
            auto bound = [state, f = *r.handler.async()](RouteInputs& in) -> asio::awaitable<Response> {
                // The copy lives in the coroutine frame, so the state outlives every suspension of
                // the handler, even if the lambda that captured it is destroyed first.
                std::shared_ptr<AppState> keep = state;
                Context ctx{std::move(in), *keep};
                co_return co_await f(ctx);
            };
            out.push_back(HttpRoute{r.method, std::move(r.path), RouteHandler(std::move(bound)), r.inputs, r.body_limit});
        }
    }
    return out;
}

}  // namespace bc
