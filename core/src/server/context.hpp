#pragma once
// What the program's handlers are given, and the program's route rows. The
// router (http/router.hpp) takes the inputs; `bind_routes` hands each
// handler those inputs together with the server's state.

#include <memory>
#include <vector>

#include "http/router.hpp"
#include "server/caller.hpp"

namespace bc {

struct AppState;

// Everything here is taken before the handler runs.
struct Context : RouteInputs {
    AppState& state;

    // Credentials in the query (`t`, `k`) count only on routes that take the query.
    Caller caller() const;
};

using Handler = BasicHandler<Context>;
using Route = BasicRoute<Context>;

// The rows as the router takes them; each request holds its own reference
// to the state for as long as its handler runs.
std::vector<HttpRoute> bind_routes(std::shared_ptr<AppState> state, std::vector<Route> routes);

}  // namespace bc
