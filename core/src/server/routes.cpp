#include "server/routes.hpp"

#include "home/log.hpp"
#include "http/cors.hpp"
#include "server/app_state.hpp"
#include "server/control.hpp"
#include "server/health.hpp"
#include "server/job_routes.hpp"
#include "server/model_routes.hpp"
#include "server/page.hpp"
#include "server/result_files.hpp"
#include "server/runtime_tasks.hpp"
#include "server/state.hpp"
#include "server/upload_routes.hpp"

namespace bc {

namespace {

// The remote GPU server mode's forwarder goes here; until it exists every request passes on.
Layer api_mode_forwarder(const std::shared_ptr<AppState>&) {
    return [](Request& request, const Service& next) { return next(request); };
}

}  // namespace

std::vector<Route> app_routes() {
    return {
        {Method::Get, "/", page_handler},
        {Method::Get, "/app.js", app_js_handler},
        {Method::Get, "/app.css", app_css_handler},
        {Method::Get, "/icon.svg", icon_handler},
        {Method::Get, "/api/health", health_handler},
        {Method::Get, "/api/state", state_handler, kQuery},
        {Method::Post, "/api/models/:id/use", use_model_handler, kQuery},
        {Method::Post, "/api/models/add", add_model_handler, kQuery | kJson},
        {Method::Post, "/api/server/restart", restart_handler, kQuery},
        {Method::Post, "/api/server/stop", stop_handler, kQuery},
        {Method::Get, "/api/logs", logs_handler, kQuery},
        {Method::Post, "/api/runtime/setup", runtime_setup_handler, kQuery},
        {Method::Get, "/api/jobs", list_jobs_handler, kQuery},
        {Method::Post, "/api/jobs", create_job_handler, kQuery | kJson},
        {Method::Post, "/api/jobs/:id/cancel", cancel_job_handler, kQuery},
        {Method::Post, "/api/upload", upload_handler, kQuery | kJson},
        {Method::Get, "/api/library", library_handler, kQuery},
        {Method::Get, "/api/files/*rel", file_handler, kQuery},
    };
}

Service build_service(std::shared_ptr<AppState> state, std::vector<Route> routes) {
    // Each layer wraps everything added before it.
    RouterHooks hooks{state->blocking, [home = state->home](const std::string& line) { log_line(home, line); }};
    Service service =
        router_service(std::make_shared<const Router>(bind_routes(state, std::move(routes)), std::move(hooks)));
    service = with_layer(std::move(service), api_mode_forwarder(state));
    service = with_layer(std::move(service), body_limit_layer(kBodyLimit));
    service = with_layer(std::move(service), cors_middleware);
    return service;
}

}  // namespace bc
