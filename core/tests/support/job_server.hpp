#pragma once
// The server with its job queue, a worker runtime and an outputs folder of
// its own in a fresh home, and the calls a test makes of it as the page does.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "json_text.hpp"
#include "temp_home.hpp"
#include "test_server.hpp"

namespace bc::testing {

class JobServer {
public:
    // `python`: the command the runtime's Python runs (stand_in_worker_command, a test Python).
    explicit JobServer(const std::string& python);

    TestServer& server() { return server_; }
    const std::filesystem::path& home() { return server_.state().home; }
    const std::filesystem::path& outputs() const { return outputs_.path(); }
    HeaderList owner();

    HttpReply get(const std::string& target, const HeaderList& headers);
    HttpReply post(const std::string& target, const Json& body);
    // The upload id of the picture bytes.
    std::string upload(const std::string& bytes);
    // The view POST /api/jobs answers; null when it refused.
    Json create_job(const Json& request);
    // The job's view in GET /api/jobs; null when it is not there.
    Json job(const std::string& id);
    // Every distinct view of the job, polled until `until` holds for one or
    // `limit` has passed.
    std::vector<Json> follow(const std::string& id, const std::function<bool(const Json&)>& until,
                             std::chrono::seconds limit);
    // A request to the worker the server started.
    Json worker_call(const std::string& path, const Json& body);

private:
    TempDir outputs_;  // outlives the server
    TestServer server_;
};

// A job that has ended: done, failed or cancelled.
bool finished(const Json& view);

}  // namespace bc::testing
