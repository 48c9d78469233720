// The server loop: graceful stop and slow clients.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "http/replies.hpp"
#include "http_client.hpp"
#include "server/routes.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::http_request;
using testing::TestServer;

// Builds a loopback endpoint on the given port. Every raw socket in these tests connects to the
// server under test through it.
tcp::endpoint at(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// True when the peer closes within `limit`.
bool closes_within(tcp::socket& socket, std::chrono::milliseconds limit) {
    // The one-byte read blocks, so it runs on its own thread and the wait below can bound it. Only
    // end-of-file or a reset counts as the peer closing. A byte of data or any other error makes
    // the result false.
    auto closed = std::async(std::launch::async, [&] {
        char c;
        boost::system::error_code ec;
        socket.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    });
    // On timeout the socket is closed and the result is false. Because this future comes from
    // std::async, its destructor still waits for the reading thread to return.
    if (closed.wait_for(limit) != std::future_status::ready) {
        socket.close();
        return false;
    }
    return closed.get();
}

TEST(HttpServer, GracefulStopAnswersRequestsInFlight) {
    // The promise lets the test hold off stopping until the handler is really inside the slow
    // route. The notifier keeps the handler there until it is released. Both are shared pointers
    // because the route's lambda keeps copies of them inside the server.
    auto started = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<Notifier>();
    std::vector<Route> routes = app_routes();
    routes.push_back({Method::Get, "/slow", [started, release](Context&) -> asio::awaitable<Response> {
                          started->set_value();
                          co_await release->wait();
                          co_return json_response(Json{{"slow", true}});
                      }});
    TestServer server(routes);
    const std::uint16_t port = server.port();

    asio::io_context io;
    tcp::socket idle(io);
    idle.connect(at(port));
    // The slow request runs on another thread because http_request blocks until the reply arrives.
    // That reply cannot come before release->notify below.
    auto slow = std::async(std::launch::async, [port] { return http_request(port, "GET", "/slow"); });
    // Stopping only after the handler has begun makes this request one in flight, not one merely
    // queued or unaccepted.
    started->get_future().wait();

    // stop() is called while one connection sits idle and one request is held inside its handler.
    // The checks below show how the drain treats each of them.
    server.stop();
    EXPECT_TRUE(closes_within(idle, 2s)) << "an idle connection closes at once";

    bool refused = false;
    // The listener may close a moment after stop returns. The probe therefore retries up to 200
    // times, 10 ms apart, about two seconds in all, until a connect is refused.
    for (int i = 0; i < 200 && !refused; ++i) {
        tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect(at(port), ec);
        refused = ec == asio::error::connection_refused;
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused) << "new connections are refused while draining";
    // No reply within 50 ms shows the drain has not cut the held request short.
    EXPECT_EQ(slow.wait_for(50ms), std::future_status::timeout) << "the slow request is still in flight";

    // Releasing the handler lets the drained request finish. Its reply must be whole and carry
    // connection: close, so the client does not reuse the connection.
    release->notify();
    testing::HttpReply reply = slow.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"slow":true})");
    ASSERT_NE(reply.header("connection"), nullptr);
    EXPECT_EQ(*reply.header("connection"), "close");
    // wait() is expected to report success once the last request in flight has been answered.
    EXPECT_TRUE(server.wait());
}

TEST(HttpServer, AStopCutsClientsStuckMidBodyAfterItsGrace) {
    TestServer server(app_routes());
    asio::io_context io;
    // One body the upload route reads, one it never asks for (no token: 401,
    // then the server reads the rest to keep the connection).
    const std::string token = server.state().token;
    const std::string heads[] = {
        "POST /api/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nx-bc-token: " + token +
            "\r\nContent-Length: 1000\r\n\r\n{\"data\":\"",
        "POST /api/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000\r\n\r\n{\"data\":\"",
    };
    // Each socket sends a head that promises 1000 bytes of body, then only the first few. That
    // leaves both requests stuck mid-body with the server waiting for more.
    std::vector<std::unique_ptr<tcp::socket>> stuck;
    for (const std::string& head : heads) {
        stuck.push_back(std::make_unique<tcp::socket>(io));
        stuck.back()->connect(at(server.port()));
        asio::write(*stuck.back(), asio::buffer(head));
    }
    std::this_thread::sleep_for(300ms);  // both requests are in flight

    // The clock starts just before stop, so the lower bound below measures only the grace the
    // stuck requests get.
    const auto began = std::chrono::steady_clock::now();
    server.stop();
    auto stopped = std::async(std::launch::async, [&server] { return server.wait(); });
    // The stop must finish within 15 s but take at least 9 s. So stuck clients are given their
    // grace and then cut, not waited on forever.
    ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready) << "the stop waited for the stuck clients";
    EXPECT_TRUE(stopped.get());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 9s) << "requests in flight get their grace first";
    for (auto& socket : stuck) EXPECT_TRUE(closes_within(*socket, 2s));
}

TEST(HttpServer, SlowHeaderClosesTheConnection) {
    ServerOptions options;
    // A 200 ms header timeout keeps the test short. Both slow headers below must be cut well
    // within the 2 s check.
    options.header_timeout = 200ms;
    TestServer server(app_routes(), options);

    asio::io_context io;
    tcp::socket stalled(io);
    stalled.connect(at(server.port()));
    // The request line and a partial Host header are sent and then nothing more.
    asio::write(stalled, asio::buffer(std::string("GET /api/health HTTP/1.1\r\nHost: loc")));
    EXPECT_TRUE(closes_within(stalled, 2s));

    // Dripping a byte now and then does not keep a header alive either.
    tcp::socket drip(io);
    drip.connect(at(server.port()));
    // The header never ends with a blank line, so it can only stop once the server closes the
    // connection.
    const std::string header = "GET /api/health HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(100, 'x');
    std::size_t sent = 0;
    // One byte every 20 ms would take over two seconds for the whole header. A write error means
    // the server has closed the connection, and the loop stops there.
    for (; sent < header.size(); ++sent) {
        boost::system::error_code ec;
        asio::write(drip, asio::buffer(&header[sent], 1), ec);
        if (ec) break;
        std::this_thread::sleep_for(20ms);
    }
    // Fewer bytes than the header holds were sent. This shows the timeout counts from the start of
    // the header, not from the last byte received.
    EXPECT_LT(sent, header.size());

    // After both slow clients are cut, an ordinary request on a fresh connection is still
    // answered.
    EXPECT_EQ(http_request(server.port(), "GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace bc
