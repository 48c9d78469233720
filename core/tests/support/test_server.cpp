#include "test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "home/settings.hpp"
#include "jobs/job_runner.hpp"
#include "runtime/worker_process.hpp"
#include "server/routes.hpp"
#include "tunnel/link.hpp"

namespace bc::testing {

TestServer::TestServer(std::vector<Route> routes, ServerOptions options) : work_(io_.get_executor()) {
    state_ = std::make_shared<AppState>();
    state_->home = home_.path();
    state_->token = owner_token(home_.path());
    state_->jobs = load_job_store(home_.path()).value();
    asio::ip::tcp::acceptor listener(io_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = listener.local_endpoint().port();
    state_->port = port_;
    if (options.lanes.empty()) options.lanes = lanes_.executors();
    server_ = std::make_unique<HttpServer>(std::move(listener), build_service(state_, std::move(routes)), options);
    done_ = asio::co_spawn(io_, server_->run(), asio::use_future);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestServer::~TestServer() {
    if (!waited_) {
        stop();
        (void)wait();
    }
}

void TestServer::start_job_queue(std::chrono::milliseconds poll_pause) {
    JobServices services = job_services(*state_);
    services.poll_pause = poll_pause;
    asio::co_spawn(io_, job_queue_loop(std::move(services)), asio::detached);
}

void TestServer::stop() { server_->stop(); }

Status TestServer::wait() {
    waited_ = true;
    Status result = done_.get();
    stop_job_queue(*state_->jobs);
    // As the server ends: the worker goes while the run time that started it still runs.
    asio::co_spawn(io_, lock_and_stop_worker(*state_->worker), asio::use_future).get();
    asio::co_spawn(io_, state_->jobs->flush(), asio::use_future).get();
    asio::co_spawn(io_, lock_and_stop_link(*state_->link, *state_->blocking), asio::use_future).get();
    // Work left on the state's threads (a forwarded answer's relay, a blocking
    // step) holds objects of the run time: it ends while the run time still runs.
    for (const auto& pool : {state_->gpu_calls, state_->tool_calls, state_->worker_calls, state_->blocking}) pool->join();
    lanes_.stop();
    work_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return result;
}

}  // namespace bc::testing
