#include "server/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "home/server_record.hpp"
#include "home/settings.hpp"
#include "home/whole_file.hpp"
#include "http/http_server.hpp"
#include "http/io_lanes.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/output_name.hpp"
#include "models/catalog_refresh.hpp"
#include "models/move.hpp"
#include "platform/network.hpp"
#include "platform/platform.hpp"
#include "runtime/setup.hpp"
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
// Listening beyond this computer: the addresses other devices open, and what they need.
void log_other_devices(const std::filesystem::path& home, const std::string& host, std::uint16_t port) {
    const std::vector<std::string> addresses = platform::addresses_for_other_devices(host);
    for (const std::string& a : addresses)
        log_line(home, fmt::format("server: other devices open http://{}:{}/", a, port));
    if (!addresses.empty())
        log_line(home, "server: they need an access key: `brindlecast key new NAME` makes one and prints how to use it");
}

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

// The stop, in this order: no new requests; the catalog fetch and the job
// queue told to end; the worker ended, so that requests waiting for it end
// too. The caller then waits for the HTTP server's drain and the tasks.
asio::awaitable<void> begin_stop(std::shared_ptr<AppState> state, HttpServer& server, CatalogRefresh& catalog,
                                 std::shared_ptr<Notifier> done) {
    co_await state->shutdown.wait();
    server.stop();
    catalog.stop();
    stop_job_queue(*state->jobs);
    state->worker->closing = true;
    co_await lock_and_stop_worker(*state->worker);
    done->notify();
}

// Connections past this many would leave too few descriptors for the files,
// pipes and logs that requests open.
std::size_t connection_cap(std::uint64_t open_file_limit) {
    const std::uint64_t spare = open_file_limit > 128 ? open_file_limit - 64 : open_file_limit / 2;
    // A download holds its file open beside its socket.
    return static_cast<std::size_t>(std::max<std::uint64_t>(spare / 2, 8));
}

asio::awaitable<void> probe_gpu(std::shared_ptr<AppState> state) {
    const bool present = co_await has_nvidia_gpu();
    state->gpu = present ? AppState::Gpu::Present : AppState::Gpu::Absent;
}

asio::awaitable<int> serve_async(std::filesystem::path home, ServeOptions options,
                                 std::vector<asio::any_io_executor> lanes) {
    if (Status usable = usable_home(home); !usable) {
        log_line(home, fmt::format("server: {}", usable.error()));
        co_return static_cast<int>(ServeExit::CouldNotStart);
    }
    // A damaged settings file would start a server on another port, with no keys.
    Result<Json> settings = read_settings(home);
    if (!settings) {
        log_line(home, fmt::format("server: {}", settings.error()));
        co_return static_cast<int>(ServeExit::CouldNotStart);
    }
    if (auto moving_to = unfinished_models_move(*settings))
        log_line(home, fmt::format("models: {}; {}", unfinished_move_text(*moving_to), finish_move_text(*moving_to)));
    const std::uint16_t asked_port = options.port ? *options.port : port_from_settings(*settings);
    const std::string host = options.host.value_or(kDefaultHost);
    auto listener = co_await bind_listener(host, asked_port);
    if (!listener) {
        log_line(home, fmt::format("server: could not listen on {}:{}: {} (is brindlecast already running? "
                                   "`brindlecast status`)",
                                   host, asked_port, listener.error()));
        co_return static_cast<int>(ServeExit::CouldNotListen);
    }
    // Port 0 asks the system for a free one.
    boost::system::error_code port_ec;
    const std::uint16_t port = listener->local_endpoint(port_ec).port();
    Result<JobStorePtr> jobs = load_job_store(home);
    if (!jobs) {
        log_line(home, fmt::format("server: {}", jobs.error()));
        co_return static_cast<int>(ServeExit::CouldNotStart);
    }

    auto state = std::make_shared<AppState>();
    state->home = home;
    state->token = owner_token(home);
    state->jobs = std::move(jobs).value();
    state->port = port;
    state->worker->port = static_cast<std::uint16_t>(port + 1);
    state->start_time = std::chrono::steady_clock::now();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    StopSignals signals(executor, state);
    // No worker of ours writes now: what a killed one left half-written goes.
    remove_unfinished_movies(outputs_dir(home));
    const HomeLayout places{home};
    for (const auto& folder : {places.home, places.uploads(), places.tools(), places.runtime()})
        remove_unfinished_writes(folder);

    auto queue_ended = std::make_shared<Notifier>();
    auto on_queue_end = [home, queue_ended](std::exception_ptr error) {
        log_task_end(home, "jobs: the queue", error);
        queue_ended->notify();
    };
    asio::co_spawn(executor, job_queue_loop(job_services(*state)), std::move(on_queue_end));

    auto on_probe_end = [home](std::exception_ptr error) { log_task_end(home, "server: the GPU probe", error); };
    asio::co_spawn(executor, probe_gpu(state), std::move(on_probe_end));

    ServerOptions server_options;
    server_options.on_connection_failure = [home](std::exception_ptr error) {
        log_task_end(home, "server: a connection", error);
    };
    server_options.max_connections = connection_cap(platform::raise_open_file_limit());
    server_options.lanes = std::move(lanes);
    HttpServer server(std::move(listener).value(), build_service(state, app_routes()), server_options);
    if (Status recorded = write_server_record(home, port); !recorded)
        log_line(home, fmt::format("server: could not record where it listens: {}", recorded.error()));
    const std::string page = fmt::format("http://localhost:{}/", port);
    log_line(home, fmt::format("server: brindlecast {} on {} (home {})", kVersionText, page, home.string()));
    log_other_devices(home, host, port);
    if (!options.no_browser && !platform::env("BRINDLECAST_NO_BROWSER")) platform::open_in_browser(page);

    CatalogRefresh catalog(executor, *state->blocking, home);

    auto stop_begun = std::make_shared<Notifier>();
    auto on_stop_end = [home](std::exception_ptr error) { log_task_end(home, "server: the stop", error); };
    asio::co_spawn(executor, begin_stop(state, server, catalog, stop_begun), std::move(on_stop_end));
    Status served = co_await server.run();
    state->shutdown.notify();  // when the server ended by itself
    co_await stop_begun->wait();
    co_await catalog.wait_stopped();
    co_await queue_ended->wait();

    // Progress of a job cut short is written last.
    co_await state->jobs->flush();
    co_await lock_and_stop_link(*state->link, *state->blocking);
    remove_server_record(home);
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
    platform::keep_freed_memory_for_reuse();
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    // The connections' own threads, one for every two cores: the other half
    // is left to the blocking pools, the worker, its encoder and the browser,
    // so that a lane seldom waits for a core. They outlive the run time below,
    // whose end waits for every connection to close.
    IoLanes lanes(std::max(2u, threads / 2));
    asio::io_context io;
    int code = static_cast<int>(ServeExit::Failed);
    // Background tasks never end by themselves: the run time stops with `serve`.
    asio::co_spawn(io, serve_async(home, options, lanes.executors()), [&](std::exception_ptr error, int result) {
        log_task_end(home, "server", error);
        if (!error) code = result;
        io.stop();
    });
    // The run time itself has little to do (accepting, timers, the job
    // queue's turns): a few threads, however many cores there are.
    const unsigned runtime_threads = std::min(threads, 4u);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < runtime_threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    lanes.stop();
    return code;
}

}  // namespace bc
