#include "runtime/worker_process.hpp"

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "async/async.hpp"
#include "net/clients.hpp"
#include "platform/platform.hpp"
#include "runtime/setup.hpp"
#include "runtime/worker_files.hpp"

namespace bc {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kNotJson = "the worker answered something that is not JSON";

std::string worker_url(std::uint16_t port, std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
}

// Never an Origin header: the worker refuses any request that carries one.
void add_secret(net::Request& request, const std::string& secret) {
    request.headers.emplace_back(std::string(kWorkerSecretHeader), secret);
}

// The worker's listening socket, opened here so that no other program can
// stand in for the worker: connections to it reach the process we hand it to,
// and nothing else. Another program on the port moves us to a free one.
Result<asio::ip::tcp::acceptor> open_worker_socket(const asio::any_io_executor& executor, std::uint16_t port) {
    using asio::ip::tcp;
    boost::system::error_code ec;
    for (std::uint16_t wanted : {port, std::uint16_t{0}}) {
        tcp::acceptor acceptor(executor);
        acceptor.open(tcp::v4(), ec);
        if (ec) break;
        platform::keep_from_children(static_cast<int>(acceptor.native_handle()));
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), wanted), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        if (ec != asio::error::address_in_use) break;
    }
    return fail(fmt::format("could not open the Python worker's port: {}", ec.message()));
}

platform::ChildSpec worker_command(const fs::path& home, std::uint16_t port, const std::string& secret,
                                   const platform::OutputFile& log) {
    const fs::path runtime = HomeLayout{home}.runtime();
    platform::ChildSpec spec;
    spec.args = {python_exe_path(home).string(),
                 (runtime / "worker.py").string(),
                 "--port",
                 std::to_string(port),
                 "--home",
                 home.string(),
                 "--parent",
                 std::to_string(platform::process_id()),
                 "--listen-fd",
                 "3"};
    spec.env = {{std::string(kWorkerSecretEnv), secret}};
    // Its own group: Ctrl-C in a terminal is the server's to handle, and a
    // stop ends the worker's encoder with it.
    spec.own_group = true;
    spec.working_dir = runtime;
    spec.input = platform::ChildInput::Null;
    spec.output = &log;
    return spec;
}

// One GET of "/health". Only our worker's own answer counts: a success with
// {"ok": true}. Another process on the port (an old worker that refuses our
// secret, say) must not pass for the one we started.
bool health_answers(const WorkerEndpoint& endpoint, std::chrono::milliseconds timeout) {
    net::Request request;
    request.url = worker_url(endpoint.port, "/health");
    request.timeout = timeout;
    add_secret(request, endpoint.secret);
    auto reply = net::local_http_client().send(request);
    if (!reply || reply->status < 200 || reply->status > 299) return false;
    auto json = parse_json(reply->body);
    const Json* ok = json ? json_member(*json, "ok") : nullptr;
    return ok && *ok == true;
}

// The answer of one POST as far as it came.
struct Exchange {
    std::optional<int> status;  // set once the answer's head arrived
    std::optional<std::string> error;
    std::string body;
};

Exchange post_to_worker(const WorkerEndpoint& endpoint, const std::string& path, const Json& body,
                        std::chrono::milliseconds timeout) {
    net::Request request = net::json_request("POST", worker_url(endpoint.port, path), body);
    request.timeout = timeout;
    add_secret(request, endpoint.secret);
    Exchange out;
    net::StreamHandler handler{
        .on_head = [&](const net::ResponseHead& head) { out.status = head.status; return true; },
        .on_body = [&](std::string_view chunk) { out.body.append(chunk); return true; },
    };
    net::StreamResult result = net::local_http_client().stream(request, handler);
    out.error = std::move(result.error);
    return out;
}

// libcurl's words for a worker that gave no answer, as a sentence.
std::string no_answer_text(std::string_view detail) {
    if (detail.find("timed out") != std::string_view::npos)
        return "the Python worker is not answering: it did not answer in time (it may be busy with a long job)";
    if (detail.find("Failed to connect") != std::string_view::npos ||
        detail.find("Couldn't connect") != std::string_view::npos)
        return "the Python worker is not answering: it is not running any more (Server → Logs shows worker.log); "
               "try again to start it";
    return "the Python worker is not answering: it ended the connection without an answer, as when it stops or "
           "crashes (Server → Logs shows worker.log); try again";
}

Result<Json> worker_reply(Exchange exchange, const std::string& path, const fs::path* log_home) {
    if (!exchange.status) {
        const std::string detail = exchange.error.value_or("");
        if (log_home) log_line(*log_home, fmt::format("worker: no answer to {}: {}", path, detail));
        return fail(no_answer_text(detail));
    }
    const bool success = *exchange.status >= 200 && *exchange.status <= 299;
    Json value = Json{{"error", kNotJson}};
    // A body cut short (by the time-out too) counts as not JSON.
    if (!exchange.error)
        if (Result<Json> parsed = parse_json(exchange.body)) value = std::move(parsed).value();
    if (success && (!value.is_object() || !value.contains("error"))) return value;
    if (const std::string* error = json_string(value, "error")) return fail(*error);
    return fail("the worker failed");
}

}  // namespace

asio::awaitable<Status> ensure_worker(WorkerSlot& slot, fs::path home, BlockingPool& pool, WorkerProbes probes) {
    if (worker_running(slot)) co_return Status{};
    if (slot.closing) co_return fail(std::string(kServerStoppingText));
    if (!runtime_ready(home)) co_return fail(std::string(kRuntimeNotSetUpText));
    // 65535 + 1 wraps to 0, where the worker would listen on a port nobody knows.
    if (slot.port == 0) co_return fail("no port is left for the Python worker: the server uses the last one (65535)");
    if (Status written = write_worker_files(home); !written) co_return written;

    const HomeLayout layout{home};
    auto log = platform::OutputFile::open_append(layout.worker_log());
    if (!log) co_return fail(log.error());
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto socket = open_worker_socket(executor, slot.port);
    if (!socket) co_return fail(socket.error());
    WorkerEndpoint endpoint{socket->local_endpoint().port(), random_hex(32)};
    platform::ChildSpec command = worker_command(home, endpoint.port, endpoint.secret, *log);
    command.handed_socket = socket->native_handle();
    auto child = platform::start_child(executor, command);
    if (!child) co_return fail(fmt::format("could not start the Python worker: {}", child.error()));
    socket->close();  // the worker holds it now
    {
        std::lock_guard lock(slot.child_mutex);
        slot.child = std::move(child).value();  // the old handle's process has ended
    }
    slot.listening = endpoint.port;
    slot.secret = endpoint.secret;
    log_line(home, fmt::format("worker: started on port {}", endpoint.port));

    asio::steady_timer pause(executor);
    for (int i = 0; i < probes.count; ++i) {
        pause.expires_after(probes.pause);
        co_await pause.async_wait(asio::use_awaitable);
        if (slot.closing) co_return fail(std::string(kServerStoppingText));
        if (!worker_running(slot))
            co_return fail(fmt::format("the Python worker stopped while starting (see {})", layout.worker_log().string()));
        // A fresh one each time: run_blocking moves it away.
        auto probe = [endpoint, timeout = probes.timeout] { return health_answers(endpoint, timeout); };
        const bool answered = co_await run_blocking(pool, probe);
        if (answered) co_return Status{};
    }
    // The child stays: the next start finds it running and trusts it.
    co_return fail("the Python worker did not answer within 2 minutes");
}

asio::awaitable<void> stop_worker(WorkerSlot& slot) {
    std::optional<platform::Child> child;
    {
        std::lock_guard lock(slot.child_mutex);
        child.swap(slot.child);
    }
    if (!child) co_return;
    // A child already seen to end is neither killed nor waited for again.
    if (child->kill()) (void)co_await child->wait();
}

WorkerEndpoint worker_endpoint(const WorkerSlot& slot) { return WorkerEndpoint{slot.listening, slot.secret}; }

asio::awaitable<Result<WorkerEndpoint>> ready_worker(WorkerSlot& slot, fs::path home, BlockingPool& pool) {
    auto guard = co_await slot.mutex.lock();
    if (Status started = co_await ensure_worker(slot, std::move(home), pool); !started) co_return fail(started.error());
    co_return worker_endpoint(slot);
}

asio::awaitable<void> lock_and_stop_worker(WorkerSlot& slot) {
    auto guard = co_await slot.mutex.lock();
    co_await stop_worker(slot);
}

bool worker_running(WorkerSlot& slot) {
    std::lock_guard lock(slot.child_mutex);
    return platform::child_running(slot.child);
}

asio::awaitable<Result<Json>> worker_request(BlockingPool& pool, WorkerEndpoint endpoint, std::string path,
                                             Json body, std::chrono::milliseconds timeout, const fs::path* log_home) {
    auto post = [endpoint = std::move(endpoint), path, body = std::move(body), timeout] {
        return post_to_worker(endpoint, path, body, timeout);
    };
    Exchange exchange = co_await run_blocking(pool, post);
    co_return worker_reply(std::move(exchange), path, log_home);
}

}  // namespace bc
