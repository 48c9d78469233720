#include "server/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "home/settings.hpp"
#include "http/http_server.hpp"
#include "jobs/job_runner.hpp"
#include "models/catalog_refresh.hpp"
#include "platform/platform.hpp"
#include "runtime/worker_process.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "server/shutdown.hpp"
#include "tunnel/link.hpp"
#include "version.hpp"

namespace bc {

namespace {

using tcp = asio::ip::tcp;

constexpr const char* kDefaultHost = "127.0.0.1";

// Binds the first address of `host` that takes the port; the error is the last one met.
asio::awaitable<Result<tcp::acceptor>> bind_listener(const std::string& host, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(address, port);
    } else {
        tcp::resolver resolver(executor);
        auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                               asio::as_tuple(asio::use_awaitable));
        if (rec) co_return fail(rec.message());
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    std::string last = "could not resolve to any address";
    for (const auto& ep : endpoints) {
        tcp::acceptor acceptor(executor);
        boost::system::error_code e;
        acceptor.open(ep.protocol(), e);
        if (!e) platform::keep_from_children(acceptor.native_handle());
        if (!e) acceptor.set_option(tcp::acceptor::reuse_address(true), e);
        if (!e) acceptor.bind(ep, e);
        if (!e) acceptor.listen(128, e);
        if (!e) co_return std::move(acceptor);
        last = e.message();
    }
    co_return fail(last);
}

asio::awaitable<int> serve_async(std::filesystem::path home, ServeOptions options) {
    const std::uint16_t port = options.port ? *options.port : settings_port(home);
    const std::string host = options.host.value_or(kDefaultHost);
    auto listener = co_await bind_listener(host, port);
    if (!listener) {
        log_line(home, fmt::format("server: could not listen on {}:{}: {} (is brindlecast already running? "
                                   "`brindlecast status`)",
                                   host, port, listener.error()));
        co_return static_cast<int>(ServeExit::CouldNotListen);
    }

    auto state = std::make_shared<AppState>();
    state->home = home;
    state->token = owner_token(home);
    state->jobs = load_job_store(home);
    state->port = port;
    state->worker->port = static_cast<std::uint16_t>(port + 1);
    state->start_time = std::chrono::steady_clock::now();
    asio::co_spawn(co_await asio::this_coro::executor, job_queue_loop(job_services(*state)), asio::detached);

    HttpServer server(std::move(listener).value(), build_service(state, app_routes()));
    const std::string page = fmt::format("http://localhost:{}/", port);
    log_line(home, fmt::format("server: brindlecast {} on {} (home {})", kVersionText, page, home.string()));
    if (!options.no_browser && !platform::env("BRINDLECAST_NO_BROWSER")) platform::open_in_browser(page);

    CatalogRefresh catalog(co_await asio::this_coro::executor, *state->blocking, home);

    Status served = co_await server.run(shutdown_signal(state));
    catalog.stop();
    stop_job_queue(*state->jobs);

    co_await lock_and_stop_worker(*state->worker);
    // Progress of a job cut short is written last.
    co_await state->jobs->flush();
    co_await lock_and_stop_link(*state->link, *state->blocking);
    if (!served) {
        log_line(home, fmt::format("server: {}", served.error()));
        co_return static_cast<int>(ServeExit::Failed);
    }
    const int code = state->exit_code.load();
    log_line(home, code == static_cast<int>(ServeExit::Restart) ? "server: stopped for a restart" : "server: stopped");
    co_return code;
}

}  // namespace

int serve(const std::filesystem::path& home, const ServeOptions& options) {
    asio::io_context io;
    int code = static_cast<int>(ServeExit::Failed);
    // Background tasks never end by themselves: the run time stops with `serve`.
    asio::co_spawn(io, serve_async(home, options), [&](std::exception_ptr error, int result) {
        if (!error) code = result;
        io.stop();
    });
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return code;
}

}  // namespace bc
