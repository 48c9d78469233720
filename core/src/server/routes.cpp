/*
 * Lists every route of the app, each with its method, pattern, handler and the inputs it takes,
 * and builds the service that serves them by wrapping the router in layers. The inputs flags
 * decide what the router prepares before a handler runs: kQuery decodes the query, and with it the
 * t and k credentials; kJson reads the body as JSON under the body limit.
 */
#include "server/routes.hpp"

#include "home/log.hpp"
#include "http/cors.hpp"
#include "http/framing.hpp"
#include "server/app_state.hpp"
#include "server/control.hpp"
#include "server/health.hpp"
#include "server/install_routes.hpp"
#include "server/job_routes.hpp"
#include "server/key_routes.hpp"
#include "server/link_routes.hpp"
#include "server/mode_routes.hpp"
#include "server/model_routes.hpp"
#include "server/page.hpp"
#include "server/result_files.hpp"
#include "server/runtime_tasks.hpp"
#include "server/space_routes.hpp"
#include "server/site_routes.hpp"
#include "server/state.hpp"
#include "server/tool_routes.hpp"
#include "server/upload_routes.hpp"

namespace bc {

std::vector<Route> app_routes() {
    // Every /api route except health takes the query, so a credential in t or k counts on each of
    // them; the page's own files and the health check take none.
    return {
        {Method::Get, "/", page_handler},
        {Method::Get, "/app.js", app_js_handler},
        {Method::Get, "/js/:name", page_module_handler},
        {Method::Get, "/app.css", app_css_handler},
        {Method::Get, "/icon.svg", icon_handler},
        {Method::Get, "/api/health", health_handler},
        {Method::Get, "/api/state", state_handler, kQuery},
        {Method::Post, "/api/models/:id/use", use_model_handler, kQuery},
        {Method::Post, "/api/models/add", add_model_handler, kQuery | kJson},
        {Method::Post, "/api/models/:id/install", install_model_handler, kQuery},
        {Method::Post, "/api/models/:id/reinstall", reinstall_model_handler, kQuery},
        {Method::Post, "/api/models/:id/remove", remove_model_handler, kQuery},
        {Method::Post, "/api/models/location", models_location_handler, kQuery | kJson},
        {Method::Get, "/api/space", space_handler, kQuery},
        {Method::Post, "/api/space/clean", clean_handler, kQuery | kJson},
        {Method::Get, "/api/drives", drives_handler, kQuery},
        {Method::Post, "/api/server/restart", restart_handler, kQuery},
        {Method::Post, "/api/server/stop", stop_handler, kQuery},
        {Method::Get, "/api/logs", logs_handler, kQuery},
        {Method::Post, "/api/runtime/setup", runtime_setup_handler, kQuery},
        {Method::Post, "/api/ready", ready_handler, kQuery},
        {Method::Get, "/api/jobs", list_jobs_handler, kQuery},
        {Method::Post, "/api/jobs", create_job_handler, kQuery | kJson},
        {Method::Post, "/api/jobs/:id/cancel", cancel_job_handler, kQuery},
        {Method::Post, "/api/upload", upload_handler, kQuery | kJsonText},
        {Method::Post, "/api/segment", segment_handler, kQuery | kJson},
        {Method::Post, "/api/analyze", analyze_handler, kQuery | kJson},
        {Method::Post, "/api/plate", plate_handler, kQuery | kJson},
        {Method::Post, "/api/extend", extend_handler, kQuery | kJson},
        {Method::Post, "/api/direct", direct_handler, kQuery | kJson},
        {Method::Get, "/api/library", library_handler, kQuery},
        {Method::Get, "/api/files/*rel", file_handler, kQuery},
        {Method::Get, "/api/keys", list_keys_handler, kQuery},
        {Method::Post, "/api/keys", create_key_handler, kQuery | kJson},
        {Method::Post, "/api/keys/:name/remove", remove_key_handler, kQuery},
        {Method::Post, "/api/site/send-code", send_code_handler, kQuery | kJson},
        {Method::Post, "/api/site/verify-code", verify_code_handler, kQuery | kJson},
        {Method::Post, "/api/site/sign-out", sign_out_handler, kQuery},
        {Method::Post, "/api/site/publish", publish_handler, kQuery | kJson},
        {Method::Post, "/api/link/start", link_start_handler, kQuery},
        {Method::Post, "/api/link/stop", link_stop_handler, kQuery},
        {Method::Post, "/api/mode", set_mode_handler, kQuery | kJson},
    };
}

Service build_service(std::shared_ptr<AppState> state, std::vector<Route> routes) {
    // Each layer wraps everything added before it.
    RouterHooks hooks{state->blocking, [home = state->home](const std::string& line) { log_line(home, line); }};
    Service service =
        router_service(std::make_shared<const Router>(bind_routes(state, std::move(routes)), std::move(hooks)));
    // The mode forwarder goes on first, so it sits inside the other layers. A forwarded request
    // has therefore already passed the body limit, the framing guard and CORS handling, and the
    // forwarder runs ahead of every route and of the router's 404 and 405 answers.
    service = with_layer(std::move(service), api_mode_forwarder(state));
    // No route here sets its own body_limit, so every JSON input reads under kBodyLimit.
    service = with_layer(std::move(service), body_limit_layer(kBodyLimit));
    service = with_layer(std::move(service), framing_guard);
    // CORS is added last and so is outermost: every request reaches it before any other layer.
    service = with_layer(std::move(service), cors_middleware);
    return service;
}

}  // namespace bc
