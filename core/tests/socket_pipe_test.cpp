// Bytes moved between two loopback connections through a kernel pipe.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/socket_pipe.hpp"

namespace bc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected loopback socket pair. The acceptor on port 0 gets a free port and lives only inside
// the constructor. far is non-blocking, so pipe calls on it return at once instead of waiting.
struct Connected {
    explicit Connected(asio::io_context& io) : near(io), far(io) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        near.connect(acceptor.local_endpoint());
        acceptor.accept(far);
        far.non_blocking(true);
    }
    tcp::socket near;  // the test's end
    tcp::socket far;   // the pipe's end, non-blocking
};

TEST(SocketPipe, MovesWhatWaitsAndTellsWhenASideIsDoneOrFull) {
    asio::io_context io;
    Connected source(io);
    Connected sink(io);
    // fill_from reads up to a count from a socket into the kernel pipe, and drain_to writes up to
    // a count out of it. Each returns how many bytes moved, 0 when nothing could.
    auto opened = platform::SocketPipe::open(1024 * 1024);
    ASSERT_TRUE(opened) << opened.error();
    platform::SocketPipe pipe = std::move(opened).value();

    EXPECT_EQ(*pipe.fill_from(source.far.native_handle(), 100), 0u);  // nothing waiting yet
    asio::write(source.near, asio::buffer(std::string_view("hello, sink")));
    std::size_t in = 0;
    while (in < 11) in += *pipe.fill_from(source.far.native_handle(), 100);
    EXPECT_EQ(in, 11u);
    EXPECT_EQ(*pipe.drain_to(sink.far.native_handle(), in), 11u);
    std::string got(11, '\0');
    asio::read(sink.near, asio::buffer(got));
    EXPECT_EQ(got, "hello, sink");

    // A sink that reads nothing fills up: then nothing more goes.
    const std::string block(256 * 1024, 'x');
    std::size_t moved = 0;
    bool full = false;
    // Blocks go in until a round where neither fill nor drain moves anything, meaning the pipe and
    // the sink's socket buffers are full. 4096 rounds of 256 KiB bound the loop.
    for (int i = 0; i < 4096 && !full; ++i) {
        asio::write(source.near, asio::buffer(block));
        for (std::size_t left = block.size(); left > 0;) {
            std::size_t n = *pipe.fill_from(source.far.native_handle(), left);
            left -= n;
            std::size_t out = *pipe.drain_to(sink.far.native_handle(), 1024 * 1024);
            moved += out;
            if (n == 0 && out == 0) {
                full = true;
                break;
            }
        }
    }
    EXPECT_TRUE(full);
    EXPECT_GT(moved, 0u);

    // The source's end closed: the pipe says so once the bytes before it are taken.
    Connected ended(io);
    asio::write(ended.near, asio::buffer(std::string_view("last")));
    ended.near.close();
    platform::SocketPipe second = std::move(platform::SocketPipe::open(64 * 1024)).value();
    std::size_t last = 0;
    Result<std::size_t> step = std::size_t{0};
    // fill_from gives 0 while nothing waits, hence the short sleep. The loop ends on an error
    // result, which comes only after the four bytes of "last" are taken, and 1000 rounds bound the
    // wait.
    for (int i = 0; i < 1000 && step; ++i) {
        step = second.fill_from(ended.far.native_handle(), 100);
        if (step) last += *step;
        if (step && *step == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(last, 4u);
    EXPECT_FALSE(step);
}

}  // namespace
}  // namespace bc
