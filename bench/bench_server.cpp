// The real route table and layers on a loopback port, for load tools.
// Prints "port N" once listening; ends on Ctrl-C (SIGINT).
//
//   bench_server [port] [threads]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "http/http_server.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"

namespace {

// Ends when the stop or restart route wakes the state's shutdown notifier.
boost::asio::awaitable<void> until_shutdown(std::shared_ptr<bc::AppState> state) { co_await state->shutdown.wait(); }

}  // namespace

int main(int argc, char** argv) {
    namespace asio = boost::asio;
    const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
    const int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());

    auto state = std::make_shared<bc::AppState>();
    state->home = bc::home_dir();
    state->token = bc::owner_token(state->home);

    asio::io_context io(threads);
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), port});
    state->port = listener.local_endpoint().port();
    std::printf("port %u\n", static_cast<unsigned>(state->port));
    std::fflush(stdout);

    bc::HttpServer server(std::move(listener), bc::build_service(state, bc::app_routes()));
    asio::co_spawn(io, server.run(until_shutdown(state)), [&io](std::exception_ptr, bc::Status) { io.stop(); });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return 0;
}
