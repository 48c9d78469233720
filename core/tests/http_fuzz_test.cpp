// Thousands of malformed requests; the server must stay up and keep answering.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "http/replies.hpp"
#include "http_client.hpp"
#include "server/routes.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

using tcp = asio::ip::tcp;

// Builds a POST whose Content-Length matches the body. A non-empty extra_headers must end in CRLF,
// because it is spliced in right before the length line.
std::string post(std::string_view target, std::string_view extra_headers, std::string_view body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n{}"
                       "Content-Length: {}\r\n\r\n{}",
                       target, extra_headers, body.size(), body);
}

// Collects hand-written framing and header errors, one request with 5000 header lines, 2600 random
// mutations of valid requests and 400 runs of random bytes: 3033 requests in all.
std::vector<std::string> malformed_requests() {
    std::vector<std::string> out = {
        "\r\n\r\n",
        "GET\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET /api/health\r\n\r\n",
        " / HTTP/1.1\r\n\r\n",
        "G@T / HTTP/1.1\r\n\r\n",
        "GET /api/\x01health HTTP/1.1\r\n\r\n",
        "GET /" + std::string(100'000, 'a') + " HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost localhost\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
        "GET / HTTP/1.1\r\n folded: x\r\n\r\n",
        std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27),
        "GET / HTTP/1.1\r\nX: " + std::string(70'000, 'x') + "\r\n\r\n",
        "GET /api/health HTTP/1.1\r\nHost: localhost\r\n",
        "POST /api/echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "POST /api/echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        "POST /api/echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n{}",
        "POST /api/echo HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        "POST /api/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
        "POST /api/echo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n",
        "POST /api/echo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "FFFFFFFFFFFFFFFFFF\r\n{}",
        "POST /api/echo HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"a\":",
        "POST /api/echo HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1000000000000\r\n\r\n[]",
        "POST /api/ready HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\nxx",
        post("/api/echo", "", std::string(200'000, '[') + std::string(200'000, ']')),
        post("/api/echo", "", std::string(300, '{')),
        post("/api/echo", "Expect: 100-continue\r\n", "[1]"),
        post("/api/echo?%", "", "{}"),
        post("/api/jobs/%C0%80/cancel", "", ""),
        post("/api/files/%00", "", ""),
        "GET /api/health HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
        "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked, identity\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
        "HEAD / HTTP/1.1\r\nHost localhost\r\n\r\n",
    };
    std::string many_headers = "GET /api/health HTTP/1.1\r\n";
    // 5000 copies of an eight-byte header line make 40000 bytes of header.
    for (int i = 0; i < 5000; ++i) many_headers += "X-A: b\r\n";
    out.push_back(many_headers + "\r\n");

    // A fixed seed makes the mutated and random requests the same on every run, so a failing run
    // can be replayed.
    std::mt19937 rng(20240501);
    // pick(n) draws evenly from 0 to n-1; n must be at least 1.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto byte = [&] { return static_cast<char>(pick(256)); };
    const std::vector<std::string> valid = {
        post("/api/echo?a=1&b=%20", "", R"({"a":[1,2,{"b":null}]})"),
        "GET /api/health HTTP/1.1\r\nHost: localhost\r\nOrigin: brindlecast://localhost\r\n\r\n",
        "OPTIONS /x HTTP/1.1\r\nHost: localhost\r\nOrigin: brindlecast://localhost\r\n\r\n",
        "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n4\r\n[1,2\r\n1\r\n]\r\n0\r\n\r\n",
        post("/api/jobs/abc/cancel", "", ""),
    };
    // Each mutation applies one to four edits at a random position: overwrite a byte, insert a
    // byte, delete a byte, cut the rest off, or repeat up to 63 bytes in place.
    for (int i = 0; i < 2600; ++i) {
        std::string s = valid[pick(valid.size())];
        // The loop stops early once a cut leaves the string empty, because pick(s.size()) needs a
        // size of at least 1.
        for (std::size_t ops = 1 + pick(4); ops > 0 && !s.empty(); --ops) {
            std::size_t at = pick(s.size());
            switch (pick(5)) {
                case 0: s[at] = byte(); break;
                case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), byte()); break;
                case 2: s.erase(at, 1); break;
                // Cutting at a random position usually ends the request in the middle of a line.
                case 3: s.resize(at); break;
                default: s.insert(at, s.substr(at, pick(64))); break;
            }
        }
        out.push_back(std::move(s));
    }
    // Random byte strings of 1 to 300 bytes; the 1 + keeps every string non-empty.
    for (int i = 0; i < 400; ++i) {
        std::string s(1 + pick(300), '\0');
        for (char& c : s) c = byte();
        out.push_back(std::move(s));
    }
    return out;
}

// Sends the bytes, ends the sending side and reads until the server closes;
// gives the status line of the first answer, if any.
std::string throw_at(std::uint16_t port, const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    // A refused connection returns an empty status, which counts as neither refused nor answered.
    if (ec) return {};
    // The five-second receive timeout stops a server that never answers or never closes from
    // hanging the client thread; when it fires, the read loop ends with an error.
    timeval limit{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::write(socket, asio::buffer(bytes), ec);
    // Closing the send side gives the server end of input, so it does not wait out its header
    // timeout for bytes that will never come.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::string answer;
    char sink[4096];
    // Reads until the server closes or the timeout fires, draining the socket. Only the first
    // chunks are kept, enough for the 12 characters of a status prefix such as HTTP/1.1 400.
    while (!ec) {
        std::size_t n = socket.read_some(asio::buffer(sink), ec);
        if (answer.size() < 12) answer.append(sink, n);
    }
    return answer.substr(0, 12);
}

TEST(HttpFuzz, MalformedRequestsLeaveTheServerUp) {
    using namespace std::chrono_literals;
    ServerOptions options;
    // Half-second header and idle timeouts bound how long the server holds any stalled connection.
    options.header_timeout = 500ms;
    options.idle_timeout = 500ms;
    std::vector<Route> routes = app_routes();
    // Extra routes give the fuzzed targets something to reach. Echo reads both the query and the
    // JSON body, the others ignore their input, and the cancel and files routes take a parameter
    // and a rest parameter.
    routes.push_back({Method::Post, "/api/echo", [](Context& c) { return json_response(c.json); }, kQuery | kJson});
    routes.push_back({Method::Post, "/api/ready", [](Context&) -> Response { return ok_reply(); }});
    routes.push_back({Method::Post, "/api/jobs/:id/cancel", [](Context&) -> Response { return ok_reply(); }, kQuery});
    routes.push_back({Method::Post, "/api/files/*rel", [](Context&) -> Response { return ok_reply(); }});
    testing::TestServer server(routes, options);

    const std::vector<std::string> requests = malformed_requests();
    // The eight threads share one counter. Each post-increment hands out a different index, so
    // every request is sent exactly once.
    std::atomic<std::size_t> next{0}, refused{0}, answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            // k is assigned before it is compared, on every pass.
            for (std::size_t k; (k = next++) < requests.size();) {
                std::string status = throw_at(server.port(), requests[k]);
                if (status == "HTTP/1.1 400") ++refused;
                if (status == "HTTP/1.1 200") ++answered;
            }
        });
    for (auto& c : clients) c.join();
    // The mix reached the server: some were refused as such, some survived their mutation.
    EXPECT_GT(refused, 300u);
    EXPECT_GT(answered, 100u);

    // After the barrage, the server must still answer a plain health check and a well-formed echo.
    EXPECT_EQ(testing::http_request(server.port(), "GET", "/api/health").status, 200);
    testing::HttpReply echo = testing::http_request(server.port(), "POST", "/api/echo",
                                                    {{"Content-Type", "application/json"}}, "[true]");
    EXPECT_EQ(echo.body, "[true]");
}

// Requests two parties could read two ways are refused, and a refused HEAD
// gets no body; the connection is closed after each.
TEST(HttpFuzz, AmbiguousFramingAndHeadRefusals) {
    // body says whether any bytes are expected after the blank line that ends the reply's header.
    struct Case {
        const char* name;
        std::string request;
        std::string status;
        bool body;
    };
    // The last case shows that a single chunked coding, in other letter case and with a trailing
    // space, is still accepted. Its Connection: close makes the server close after answering,
    // which the read loop below waits for.
    const Case cases[] = {
        {"two Host headers", "GET /api/health HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
         "HTTP/1.1 400", true},
        {"chunked, identity",
         "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked, identity\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         "HTTP/1.1 400", true},
        {"identity, chunked in two fields",
         "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         "HTTP/1.1 400", true},
        {"gzip, chunked", "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400", true},
        {"chunked with a length", "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                                  "Content-Length: 5\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400", true},
        {"HEAD with a broken header", "HEAD /api/health HTTP/1.1\r\nHost localhost\r\n\r\n", "HTTP/1.1 400", false},
        {"HEAD with two Host headers", "HEAD /api/health HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
         "HTTP/1.1 400", false},
        {"plain chunked still works",
         "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: Chunked \r\nConnection: close\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         "HTTP/1.1 200", true},
    };
    std::vector<Route> routes = app_routes();
    routes.push_back({Method::Post, "/api/echo", [](Context& c) { return json_response(c.json); }, kJson});
    testing::TestServer server(routes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tcp::socket socket(io);
        // Unlike throw_at, the send side stays open, so reaching end of file below shows that the
        // server itself closed the connection.
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        timeval limit{5, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        asio::write(socket, asio::buffer(c.request));
        std::string answer;
        boost::system::error_code ec;
        char sink[4096];
        while (!ec) answer.append(sink, socket.read_some(asio::buffer(sink), ec));
        EXPECT_EQ(ec, asio::error::eof) << "the server closes the connection";
        EXPECT_EQ(answer.substr(0, 12), c.status) << answer;
        // end marks the blank line; any byte after it counts as a body, and a refused HEAD must
        // have none.
        const std::size_t end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << answer;
        EXPECT_EQ(answer.size() > end + 4, c.body) << answer;
    }
}

}  // namespace
}  // namespace bc
