/*
 * Reports on and controls a running server. run_status_command asks server_health, then reads
 * /api/state for the queue counts and the link, and prints whatever it gets. post_server_command
 * sends stop or restart. A server that does not answer is reported on the standard output, not
 * treated as a failure.
 */
#include "cli/status_command.hpp"

#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "jobs/job_status.hpp"
#include "net/server_client.hpp"

namespace bc {

namespace {

// Any JSON value prints as compact JSON text; a missing member prints null.
std::string member_text(const Json& object, const char* key) {
    const Json* m = json_member(object, key);
    return m ? compact_json(*m) : "null";
}

}  // namespace

void run_status_command(const std::filesystem::path& home) {
    auto health = server_health(home);
    if (!health) {
        std::cout << "not running (start it with `brindlecast serve`)\n";
        return;
    }
    std::cout << fmt::format("running: {}  (build {}, pid {})\n", local_server_url(home),
                             member_text(*health, "build"), member_text(*health, "pid"));
    auto state = server_request(home, "GET", "/api/state");
    // If the state request fails, only the running line is printed, and the command still
    // succeeds.
    if (!state) return;
    int waiting = 0, running = 0;
    if (const Json* jobs = json_member(*state, "jobs"); jobs && jobs->is_array()) {
        for (const Json& job : *jobs) {
            // Jobs whose status is missing, unknown, or neither queued nor running are not
            // counted.
            const std::optional<JobStatus> s = job_status(job);
            if (s == JobStatus::Queued) ++waiting;
            else if (s == JobStatus::Running) ++running;
        }
    }
    std::cout << fmt::format("queue: {} waiting, {} running\n", waiting, running);
    // The link line appears only when the state has a link with a url string.
    if (const Json* link = json_member(*state, "link"))
        if (const std::string* url = json_string(*link, "url")) std::cout << fmt::format("internet link: {}\n", *url);
}

Status post_server_command(const std::filesystem::path& home, std::string_view path) {
    // A server that does not answer is not an error, so stop and restart then exit with 0.
    if (!server_health(home)) {
        std::cout << "not running\n";
        return {};
    }
    auto answer = server_request(home, "POST", path);
    if (!answer) return fail(answer.error());
    std::cout << "done\n";
    return {};
}

}  // namespace bc
