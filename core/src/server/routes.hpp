#pragma once
// What the server serves: the route table inside its layers.

#include <memory>
#include <vector>

#include "http/http.hpp"
#include "server/context.hpp"

namespace bc {

struct AppState;

// The route table in mount order. Rows join as their handlers are built.
std::vector<Route> app_routes();

// `routes` inside the layers, outermost first: CORS, the body limit, the
// remote-mode forwarder; they also wrap the answers for unknown paths and
// methods. Every handler is given the same state.
Service build_service(std::shared_ptr<AppState> state, std::vector<Route> routes);

}  // namespace bc
