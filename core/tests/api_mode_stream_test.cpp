// API mode's streamed answers: a raw stand-in GPU server writes answers byte
// by byte as the test sets them (lengths, chunks, interim heads, answers that
// break off, an endless body) and counts what it got to send.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <fmt/format.h>

#include "http_client.hpp"
#include "json_text.hpp"
#include "server/routes.hpp"
#include "temp_home.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::http_request;
using testing::TestServer;
using testing::write_file;

// Answers every connection with `answer` (head and body as raw text), or,
// when `endless`, with a head of 1 GiB and body bytes until the peer is gone.
class RawGpuServer {
public:
    RawGpuServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RawGpuServer() {
        stopping_ = true;
        if (int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        boost::system::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }

    std::string base() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }
    void set_answer(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::string last_head() const {
        std::lock_guard lock(mutex_);
        return head_;
    }

    bool endless = false;
    std::atomic<std::uint64_t> written{0};  // body bytes of the endless answer sent so far
    std::atomic<bool> ended{false};         // the endless answer's peer went away

private:
    void serve() {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (stopping_) return;
            if (ec) continue;
            std::string head;
            asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                head_ = head;
                answer = answer_;
            }
            if (!endless) {
                asio::write(socket, asio::buffer(answer), ec);
                socket.shutdown(tcp::socket::shutdown_send, ec);
                continue;
            }
            // Small system buffers here, so what was sent is near what the relay took.
            socket.set_option(asio::socket_base::send_buffer_size(64 * 1024), ec);
            current_ = socket.native_handle();
            asio::write(socket, asio::buffer(std::string_view(
                "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1073741824\r\n\r\n")), ec);
            const std::string block(64 * 1024, 'm');
            while (!ec && !stopping_) {
                const std::size_t n = asio::write(socket, asio::buffer(block), ec);
                written += n;
            }
            current_ = -1;
            ended = true;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> current_{-1};
    mutable std::mutex mutex_;
    std::string answer_;
    std::string head_;
    std::thread thread_;
};

class Streaming : public ::testing::Test {
protected:
    Streaming() {
        write_file(server.state().home / "settings.json",
                   Json{{"mode", "api"}, {"api", {{"url", gpu.base()}, {"key", "bc-remote"}}}}.dump());
    }
    testing::HttpReply get(const std::string& method = "GET") {
        return http_request(server.port(), method, "/api/files/d/x.mp4", {{"x-bc-token", server.state().token}});
    }

    RawGpuServer gpu;
    TestServer server{app_routes()};
};

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    return text;
}

std::string chunked(const std::string& body, std::size_t piece) {
    std::string text;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        text += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    return text + "0\r\n\r\n";
}

// Every way a body may end, each relayed whole; bodies above one piece (1 MiB) too.
TEST_F(Streaming, BodiesOfEveryKind) {
    const std::string big = pattern(3 * 1024 * 1024 + 17);
    const std::string small = pattern(1000);
    struct Case { const char* name; std::string answer; int status; std::string body; };
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 200, big},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(big, 700'001), 200, big},
        {"small chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(small, 3), 200, small},
        {"up to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, 200, big},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, ""},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"interim head first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201, "ok"},
        // Not followed: the redirect is the answer.
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n", 302, ""},
    };
    for (const Case& c : cases) {
        gpu.set_answer(c.answer);
        auto reply = get();
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_TRUE(reply.body == c.body) << c.name << ": " << reply.body.size() << " bytes";
        EXPECT_EQ(reply.header("location"), nullptr) << c.name;
    }
    EXPECT_TRUE(gpu.last_head().starts_with("GET /api/files/d/x.mp4 HTTP/1.1\r\n")) << gpu.last_head();

    // HEAD: the length as told, and no wait for a body that never comes.
    gpu.set_answer("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: video/mp4\r\n\r\n");
    auto head = get("HEAD");
    EXPECT_EQ(head.status, 200);
    ASSERT_NE(head.header("content-length"), nullptr);
    EXPECT_EQ(*head.header("content-length"), "1234");
    EXPECT_TRUE(gpu.last_head().starts_with("HEAD /api/files/d/x.mp4 HTTP/1.1\r\n"));
}

// An answer that stops short of its length, or a head that never ends, is no answer to pass on whole.
TEST_F(Streaming, AnswersThatBreakOff) {
    gpu.set_answer("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + pattern(1'000'000));
    EXPECT_EQ(get().status, 0);  // the head went out; closing is all that tells the client
    gpu.set_answer("HTTP/1.1 200 OK\r\nContent-Le");
    auto reply = get();
    EXPECT_EQ(reply.status, 502);
    EXPECT_TRUE(reply.body.find("the GPU server (API mode) does not answer: ") != std::string::npos) << reply.body;
    // The server is fine afterwards.
    gpu.set_answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(get().body, "ok");
}

std::uint64_t max_buffer(const char* file) {
    std::ifstream in(file);
    std::uint64_t least = 0, initial = 0, most = 0;
    if (!(in >> least >> initial >> most)) return 32 * 1024 * 1024;
    return most;
}

// A client that stops reading holds the GPU server back (no more than the
// system's buffers and a piece is taken), reading again lets it go on, and
// a client that goes away ends the exchange with the GPU server.
TEST_F(Streaming, SlowClientHoldsTheGpuServerBack) {
    gpu.endless = true;
    asio::io_context io;
    tcp::socket client(io);
    client.open(tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    client.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(client, asio::buffer(testing::request_text(server.port(), "GET", "/api/files/d/x.mp4",
                                                            {{"x-bc-token", server.state().token}}, {})));
    std::string taken;
    asio::read_until(client, asio::dynamic_buffer(taken), "\r\n\r\n");
    EXPECT_TRUE(taken.starts_with("HTTP/1.1 200 OK\r\n")) << taken;

    // Wait until the GPU server can send no more.
    auto settled = [&] {
        std::uint64_t last = gpu.written;
        for (int still = 0, i = 0; still < 5 && i < 100; ++i) {
            std::this_thread::sleep_for(100ms);
            const std::uint64_t now = gpu.written;
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last;
    };
    const std::uint64_t held = settled();
    // This server's receive buffer may grow to the system's most; the others are small or bounded.
    const std::uint64_t bound = max_buffer("/proc/sys/net/ipv4/tcp_rmem") +
                                max_buffer("/proc/sys/net/ipv4/tcp_wmem") + 8 * 1024 * 1024;
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, bound);
    EXPECT_FALSE(gpu.ended);

    // Taking 16 MiB more lets it send on.
    std::string more(16 * 1024 * 1024, '\0');
    asio::read(client, asio::buffer(more));
    EXPECT_GT(settled(), held);

    client.close();
    for (int i = 0; i < 100 && !gpu.ended; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(gpu.ended);
}

}  // namespace
}  // namespace bc
