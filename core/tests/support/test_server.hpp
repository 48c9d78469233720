#pragma once
// The real server with the real layers on an ephemeral loopback port, in a
// fresh home, with the routes a test mounts.

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/http_server.hpp"
#include "http/io_lanes.hpp"
#include "server/app_state.hpp"
#include "server/context.hpp"
#include "temp_home.hpp"

namespace bc::testing {

class TestServer {
public:
    explicit TestServer(std::vector<Route> routes, ServerOptions options = {});
    ~TestServer();

    std::uint16_t port() const { return port_; }
    AppState& state() { return *state_; }
    // Runs the job queue loop as the real server does, polling a render's
    // progress more often than it would.
    void start_job_queue(std::chrono::milliseconds poll_pause = std::chrono::milliseconds(50));
    // Asks for the graceful stop and returns at once.
    void stop();
    // Waits until the server loop has ended, then stops the worker as the server does.
    Status wait();

private:
    ScopedEnv quiet_{"BRINDLECAST_QUIET", "1"};
    TempDir home_;
    std::shared_ptr<AppState> state_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    IoLanes lanes_{2};  // the connections' threads, as in the program
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::future<Status> done_;
    std::vector<std::thread> threads_;
    bool waited_ = false;
};

}  // namespace bc::testing
