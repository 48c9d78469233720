#pragma once
// server/ - the program's wiring and handlers. context.* (Context: the
// router's inputs plus the state and caller(); Route rows; bind_routes),
// caller.* (owner token or access key), app_state.hpp (the shared state and
// its thread pools), serve.* (start, and the stop in a fixed order), shutdown.*,
// this file (the one route table and its layers), state.* (GET /api/state,
// keeping what it made of the files it read while their bytes stay the same),
// tasks.* (the long tasks) and one file of handlers per area: job_routes,
// tool_routes (the worker's one-answer calls), upload_routes, result_files,
// model_routes, install_routes, runtime_tasks, space_routes, key_routes,
// site_routes, link_routes, mode_routes, control, health, page. Every route
// and the state's members are described in docs/api.md.
//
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
