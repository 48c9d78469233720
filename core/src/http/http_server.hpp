#pragma once
// The server loop: accepts connections on a bound listener and serves each
// on a coroutine of its own with keep-alive, until stop() is asked. Then it
// closes the listener (new connections are refused), closes idle
// connections at once, lets requests in flight finish and send their
// answers for up to `stop_grace`, then cuts the connections still open (a
// client stuck mid-body or not reading its answer cannot hold the stop up),
// and returns when the last connection has closed.
//
//   serving --stop()--> draining --stop_grace--> cutting
//   draining or cutting --last connection closed--> run() returns

#include <chrono>
#include <exception>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http.hpp"
#include "result.hpp"

namespace bc {

struct ServerOptions {
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout{60'000};
    // How long the header of a request may take from its first byte on; a
    // slower one closes the connection.
    std::chrono::milliseconds header_timeout{10'000};
    // Told what ended a connection by an exception (the owner logs it).
    std::function<void(std::exception_ptr)> on_connection_failure;
    // Open connections past this many close the oldest idle one; when none
    // is idle the newcomer is closed. Keeps descriptors for files and pipes.
    std::size_t max_connections = 10'000;
    // Bodies longer than `large_body_from` (or of unknown length) are read
    // only while the ones in progress leave room in `large_body_budget`
    // bytes; each keeps its share until its request has been answered. One
    // that waits longer than `large_body_wait` gets 503.
    std::uint64_t large_body_from = 4 * 1024 * 1024;
    std::uint64_t large_body_budget = 96 * 1024 * 1024;
    std::chrono::milliseconds large_body_wait{60'000};
    // How long a stop lets requests in flight go on before their connections are cut.
    std::chrono::milliseconds stop_grace{10'000};
    // Executors that new connections are given one after another, each run
    // by a single thread (IoLanes), so a connection's work stays on one
    // thread. None: each connection gets a strand of the listener's executor.
    std::vector<asio::any_io_executor> lanes;
};

class HttpServer {
public:
    // `listener` is bound and listening; its executor runs the connections
    // unless the options give lanes.
    HttpServer(asio::ip::tcp::acceptor listener, Service service, ServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    asio::ip::tcp::endpoint local_endpoint() const;

    // Serves until stop() and the drain that follows. A failed accept does not end it.
    asio::awaitable<Status> run();
    // The same, with stop() asked when `trigger` completes.
    asio::awaitable<Status> run(asio::awaitable<void> trigger);
    // Safe from any thread, and more than once.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace bc
