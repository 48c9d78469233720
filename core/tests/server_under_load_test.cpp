// The server as browsers and careless clients drive it: downloads cut short,
// many idle connections under a low limit of open files, big bodies at once.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "home/settings.hpp"
#include "http_client.hpp"
#include "run_program.hpp"
#include "async/async.hpp"
#include "http/io_lanes.hpp"
#include "http/replies.hpp"
#include "server/routes.hpp"
#include "server_home.hpp"
#include "temp_home.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProgram;
using testing::http_request;

// A connected socket to 127.0.0.1:port, or -1.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Sends the request, reads its first `bytes` bytes and hangs up with the rest unread.
std::string read_then_hang_up(std::uint16_t port, const std::string& request, std::size_t bytes) {
    int fd = connect_to(port);
    if (fd < 0) return {};
    std::string got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        while (got.size() < bytes) {
            ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, bytes - got.size()), 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

std::string get_text(const std::string& target, const std::string& extra = {}) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", target, extra);
}

// A client that stops reading a result file must end its own connection
// only: the same server process answers after every one of them.
TEST(CutDownloads, FromAFileTheServerProcessLivesOn) {
    testing::ServerHome h;
    testing::TempDir outputs;
    ASSERT_TRUE(testing::replace_settings(h.dir.path(), Json{{"outputs", outputs.path().string()}}));
    fs::create_directories(outputs.path() / "2026-01-01");
    const fs::path movie = outputs.path() / "2026-01-01" / "walk-j0123456789.mp4";
    testing::write_file(movie, "x");
    fs::resize_file(movie, 64ull << 20);  // far more than the socket buffers hold

    BackgroundProgram server(h.serve_args(), h.env());
    ASSERT_TRUE(testing::eventually([&] { return h.answers(); }, 10s)) << server.err();
    const std::string target = "/api/files/2026-01-01/walk-j0123456789.mp4?t=" + h.token();
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const std::string range = i % 2 ? fmt::format("Range: bytes={}-\r\n", 1000 * i) : "";
        const std::string head = read_then_hang_up(h.port, get_text(target, range), 1024);
        EXPECT_TRUE(head.starts_with(i % 2 ? "HTTP/1.1 206" : "HTTP/1.1 200")) << head.substr(0, 40);
        const Json health = h.get("/api/health", {});
        ASSERT_EQ(health.value("pid", 0), server.pid()) << server.err();
    }
    EXPECT_FALSE(server.wait(0ms)) << "the server ended";
}

// The same with a body that the server produces piece by piece.
TEST(CutDownloads, FromAStreamTheServerLivesOn) {
    std::vector<Route> routes = app_routes();
    routes.push_back({Method::Get, "/stream", [](Context&) -> Response {
                          BodyStream body;  // no length: sent chunked, piece by piece
                          auto left = std::make_shared<int>(256);
                          body.next = [left]() -> asio::awaitable<Result<std::string>> {
                              if ((*left)-- <= 0) co_return std::string();
                              co_return std::string(1 << 20, 'x');
                          };
                          Response r;
                          r.body = std::move(body);
                          return r;
                      }});
    testing::TestServer server(routes);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const std::string head = read_then_hang_up(server.port(), get_text("/stream"), 1024);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head.substr(0, 40);
        ASSERT_EQ(http_request(server.port(), "GET", "/api/health").status, 200);
    }
}

// Under a limit of 256 open files, 300 idle connections close the oldest of
// them instead of starving the next request.
TEST(OpenFiles, IdleConnectionsUnderALowLimitGiveWay) {
    // This test's own 300 sockets need room in its own limit.
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_cur < 1024 && mine.rlim_max > mine.rlim_cur) {
        mine.rlim_cur = std::min<rlim_t>(mine.rlim_max, 1024);
        ::setrlimit(RLIMIT_NOFILE, &mine);
    }
    testing::ServerHome h;
    std::vector<std::string> args = h.serve_args();
    std::string command = "ulimit -n 256; exec";
    for (const std::string& a : args) command += " '" + a + "'";
    BackgroundProgram server({"/bin/bash", "-c", command}, h.env());
    ASSERT_TRUE(testing::eventually([&] { return h.answers(); }, 10s)) << server.err();

    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = connect_to(h.port);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    const testing::HttpReply health = http_request(h.port, "GET", "/api/health");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(health.status, 200);
    // Starved, it would wait for an idle connection's 60 s to run out.
    EXPECT_LT(took, 20s);

    // The first ones waited longest: they were the ones closed.
    char byte;
    EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0) << "the oldest idle connection is closed";
    for (int fd : idle) ::close(fd);
    EXPECT_FALSE(server.wait(0ms)) << "the server ended";
}

TEST(OpenFiles, AtTheCapTheOldestIdleConnectionGivesWay) {
    ServerOptions options;
    options.max_connections = 4;
    testing::TestServer server(app_routes(), options);
    // Each answers a request before the next opens, so they fall idle in this
    // order whatever threads serve them.
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(connect_to(server.port()));
        const std::string ask = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(idle.back(), ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        char answer[4096];
        ASSERT_GT(::recv(idle.back(), answer, sizeof answer, 0), 0);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(http_request(server.port(), "GET", "/api/health").status, 200);
    char byte;
    EXPECT_EQ(::recv(idle[0], &byte, 1, 0), 0) << "the oldest idle connection is closed";
    timeval brief{0, 200'000};
    ::setsockopt(idle[3], SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    EXPECT_EQ(::recv(idle[3], &byte, 1, 0), -1) << "the newest idle one stays open";
    for (int fd : idle) ::close(fd);
}

// A connection whose thread has not run it yet already waits for a request:
// at the cap it gives way like any idle one, rather than the newcomer being shut out.
TEST(OpenFiles, AConnectionNotYetRunGivesWayAtTheCap) {
    IoLanes lane(1);
    ServerOptions options;
    options.max_connections = 2;
    options.lanes = lane.executors();
    testing::TestServer server(app_routes(), options);
    // The one lane is held, so the accepted connections cannot begin.
    std::promise<void> release;
    asio::post(options.lanes.front(), [held = release.get_future().share()] { held.wait(); });
    std::vector<int> waiting;
    for (int i = 0; i < 2; ++i) waiting.push_back(connect_to(server.port()));
    std::this_thread::sleep_for(200ms);  // both accepted
    auto health = std::async(std::launch::async, [&] { return http_request(server.port(), "GET", "/api/health"); });
    std::this_thread::sleep_for(200ms);  // the third accepted too, making room
    release.set_value();
    EXPECT_EQ(health.get().status, 200);
    char byte;
    EXPECT_EQ(::recv(waiting.front(), &byte, 1, 0), 0) << "the first connection gave way";
    for (int fd : waiting) ::close(fd);
    server.stop();
    (void)server.wait();
}

// Big bodies take turns: one waits while another is in progress, gets 503
// when its wait is long, and goes through once the first is answered.
TEST(LargeBodies, TakeTurnsAndALongWaitGets503) {
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<Notifier>();
    std::vector<Route> routes = app_routes();
    routes.push_back({Method::Post, "/hold", [entered, release](Context& c) -> asio::awaitable<Response> {
                          entered->set_value();
                          co_await release->wait();
                          co_return json_response(Json{{"size", c.json.size()}});
                      }, kJson});
    routes.push_back({Method::Post, "/echo", [](Context& c) -> Response { return json_response(c.json); }, kJson});
    ServerOptions options;
    options.large_body_from = 1000;
    options.large_body_budget = 1500;
    options.large_body_wait = 300ms;
    testing::TestServer server(routes, options);
    const testing::HeaderList json = {{"Content-Type", "application/json"}};
    const std::string big = compact_json(Json::array({std::string(1200, 'a')}));
    const std::string small = compact_json(Json::array({std::string(500, 'b')}));

    auto first = std::async(std::launch::async, [&] { return http_request(server.port(), "POST", "/hold", json, big); });
    entered->get_future().wait();
    // A second big body cannot fit beside the first; a small one does not count.
    const testing::HttpReply refused = http_request(server.port(), "POST", "/echo", json, big);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "The server is taking in other large uploads; try again in a minute");
    EXPECT_EQ(http_request(server.port(), "POST", "/echo", json, small).body, small);

    auto waiting = std::async(std::launch::async, [&] { return http_request(server.port(), "POST", "/echo", json, big); });
    std::this_thread::sleep_for(100ms);
    release->notify();
    EXPECT_EQ(first.get().body, R"({"size":1})");
    const testing::HttpReply turn = waiting.get();
    EXPECT_EQ(turn.status, 200);
    EXPECT_EQ(turn.body, big);
}

// A stop does not wait out a big body's turn: the waiting one is turned away.
TEST(LargeBodies, AStopTurnsAwayThoseWaiting) {
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<Notifier>();
    std::vector<Route> routes = app_routes();
    routes.push_back({Method::Post, "/hold", [entered, release](Context&) -> asio::awaitable<Response> {
                          entered->set_value();
                          co_await release->wait();
                          co_return ok_reply();
                      }, kJson});
    ServerOptions options;
    options.large_body_from = 1000;
    options.large_body_budget = 1500;
    options.large_body_wait = 60s;
    testing::TestServer server(routes, options);
    const testing::HeaderList json = {{"Content-Type", "application/json"}};
    const std::string big = compact_json(Json::array({std::string(1200, 'a')}));

    auto first = std::async(std::launch::async, [&] { return http_request(server.port(), "POST", "/hold", json, big); });
    entered->get_future().wait();
    auto waiting = std::async(std::launch::async, [&] { return http_request(server.port(), "POST", "/hold", json, big); });
    std::this_thread::sleep_for(100ms);
    server.stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().status, 503);
    release->notify();
    EXPECT_EQ(first.get().status, 200);
    EXPECT_TRUE(server.wait());
}

}  // namespace
}  // namespace bc
