/*
 * Builds an in-process server for tests, with its own home, outputs folder and runtime Python, and
 * talks to it over HTTP the way the page does. The constructor writes settings and the runtime
 * before the job queue starts. Every call after that goes through get or post, and post always
 * carries the owner token. Failed or unparsable replies come back as a null Json or an empty id.
 * Callers then check the result instead of catching errors. follow polls job until a predicate
 * holds and keeps each change of the job's view.
 */
#include "job_server.hpp"

#include <thread>

#include "home/settings.hpp"
#include "temp_home.hpp"
#include "run_async.hpp"
#include "runtime/worker_process.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "stand_in_worker.hpp"

namespace bc::testing {

// outputs_ is declared before server_, so its folder already exists when the settings point the
// server at it.
JobServer::JobServer(const std::string& python) : server_(app_routes()) {
    (void)testing::replace_settings(home(), Json{{"outputs", outputs_.path().string()}});
    std::filesystem::create_directories(home() / "uploads");
    install_runtime_python(home(), python);
    // The worker's port is fixed before start_job_queue, so it is already in place when the queue
    // starts.
    server_.state().worker->port = free_port();
    server_.start_job_queue();
}

// The token the server holds, sent as the x-bc-token header that marks requests as the owner's.
HeaderList JobServer::owner() { return {{"x-bc-token", server_.state().token}}; }

HttpReply JobServer::get(const std::string& target, const HeaderList& headers) {
    return http_request(server_.port(), "GET", target, headers);
}

// Every POST goes as the owner with a JSON body, so tests of refused requests without the token
// must call get or http_request directly.
HttpReply JobServer::post(const std::string& target, const Json& body) {
    HeaderList headers = owner();
    headers.emplace_back("content-type", "application/json");
    return http_request(server_.port(), "POST", target, headers, body.dump());
}

std::string JobServer::upload(const std::string& bytes) {
    // The bytes are always labelled image/png in the data URL, whatever they hold.
    HttpReply reply = post("/api/upload", Json{{"data", "data:image/png;base64," + base64(bytes)}});
    auto json = parse_json(reply.body);
    return reply.status == 200 && json ? json->value("id", "") : "";
}

Json JobServer::create_job(const Json& request) {
    HttpReply reply = post("/api/jobs", request);
    auto json = parse_json(reply.body);
    return reply.status == 200 && json ? *json : Json();
}

Json JobServer::job(const std::string& id) {
    // The list is fetched in full and searched by id, so a null result means either no such job or
    // an unreadable reply.
    auto jobs = parse_json(get("/api/jobs", owner()).body);
    if (!jobs) return Json();
    for (const Json& view : *jobs)
        if (view.value("id", "") == id) return view;
    return Json();
}

std::vector<Json> JobServer::follow(const std::string& id, const std::function<bool(const Json&)>& until,
                                    std::chrono::seconds limit) {
    std::vector<Json> seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        Json view = job(id);
        // A view is recorded only when it differs from the last one recorded, so ten identical
        // polls add one entry.
        if (seen.empty() || seen.back() != view) seen.push_back(view);
        // The predicate also sees null views, and it is checked before the 50 ms sleep, so a match
        // ends the loop at once.
        if (until(view)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
}

Json JobServer::worker_call(const std::string& path, const Json& body) {
    WorkerSlot& slot = *server_.state().worker;
    // A one-thread pool carries the worker request's blocking work, and it is joined before return
    // so no task outlives the call.
    BlockingPool pool(1);
    auto reply = run_async(worker_request(pool, WorkerEndpoint{slot.port, slot.secret}, path, body, kWorkerPollTimeout));
    pool.join();
    return reply ? *reply : Json();
}

bool finished(const Json& view) {
    const std::string status = view.value("status", "");
    return status == "done" || status == "failed" || status == "cancelled";
}

}  // namespace bc::testing
