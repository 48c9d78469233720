#include "remote/plain_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/socket_pipe.hpp"
#include "text_rules.hpp"

namespace bc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// The pipe's size, and the most decoded into one piece: big pieces keep the
// calls to the system few for each byte.
constexpr std::size_t kPiece = 1024 * 1024;
constexpr std::uint32_t kHeadLimit = 64 * 1024;
constexpr std::string_view kBrokeOff = "the GPU server's answer broke off";

// One exchange's connection; the body's reader keeps it until it is dropped.
struct Exchange {
    explicit Exchange(const asio::any_io_executor& executor) : stream(executor), watchdog(executor) {}

    // Ends the body's reads: they see the end of the stream, and a wait ends.
    // (The socket stays open, so its number is never reused under a read.)
    void cut_off() {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().cancel(ignored);
    }

    // Every step ends by the total limit, however long the answer is.
    void arm() {
        if (deadline) stream.expires_at(*deadline);
        else stream.expires_never();
    }

    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<Clock::time_point> deadline;
    // Cuts the body off at the deadline, for the reads that bypass the stream's own timer.
    asio::steady_timer watchdog;
    // A body moved through the pipe: what is still to come. Else the parser
    // decodes the body into the pieces.
    std::uint64_t left = 0;
    std::optional<http::response_parser<http::buffer_body>> parser;
};

// Writes what came with the head; false when the client is gone.
asio::awaitable<bool> send_buffered(Exchange& ex, tcp::socket& out) {
    while (ex.buffer.size() > 0 && ex.left > 0) {
        const auto data = ex.buffer.data();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(ex.left, data.size()));
        boost::system::error_code ec;
        const std::size_t n = out.write_some(asio::buffer(data.data(), want), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wait_ec] = co_await out.async_wait(tcp::socket::wait_write, kUse);
            if (wait_ec) co_return false;
            continue;
        }
        if (ec) co_return false;
        ex.buffer.consume(n);
        ex.left -= n;
    }
    co_return true;
}

// The rest of a body of known length, moved from the GPU server's socket
// through a pipe into the client's: the kernel passes the pages on, nothing
// is copied through this process. The pipe holds at most a piece, so the GPU
// server is read only as fast as the client takes the answer.
asio::awaitable<bool> splice_body(std::shared_ptr<Exchange> exchange, std::shared_ptr<platform::SocketPipe> pipe,
                                  tcp::socket& out) {
    Exchange& ex = *exchange;
    if (!co_await send_buffered(ex, out)) co_return false;
    auto& from = ex.stream.socket();
    std::size_t in_pipe = 0;
    while (ex.left > 0 || in_pipe > 0) {
        bool moved = false;
        if (ex.left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(ex.left, kPiece));
            Result<std::size_t> n = pipe->fill_from(from.native_handle(), want);
            if (!n) co_return false;  // the GPU server's answer broke off
            in_pipe += *n;
            ex.left -= *n;
            moved = *n > 0;
        }
        bool out_full = false;
        if (in_pipe > 0) {
            Result<std::size_t> n = pipe->drain_to(out.native_handle(), in_pipe);
            if (!n) co_return false;  // the client is gone
            in_pipe -= *n;
            out_full = *n == 0;
            moved = moved || *n > 0;
        }
        if (moved) continue;
        // Nothing moved: wait for the side that holds things up.
        auto& waited = out_full ? out : from;
        auto [wait_ec] = co_await waited.async_wait(out_full ? tcp::socket::wait_write : tcp::socket::wait_read, kUse);
        if (wait_ec) co_return false;
    }
    co_return true;
}

asio::awaitable<Result<std::string>> next_parsed(std::shared_ptr<Exchange> exchange) {
    Exchange& ex = *exchange;
    auto& parser = *ex.parser;
    if (parser.is_done()) co_return std::string();
    std::string piece(kPiece, '\0');
    for (;;) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        ex.arm();
        auto [ec, n] = co_await http::async_read_some(ex.stream, ex.buffer, parser, kUse);
        if (ec == http::error::need_buffer) ec = {};
        if (ec == http::error::partial_message) co_return fail(std::string(kBrokeOff));
        if (ec) co_return fail(fmt::format("{}: {}", kBrokeOff, ec.message()));
        const std::size_t got = piece.size() - parser.get().body().size;
        if (got > 0) {
            piece.resize(got);
            co_return piece;
        }
        if (parser.is_done()) co_return std::string();
    }
}

net::ResponseHead head_of(const http::response_parser<http::empty_body>& parser, std::string url) {
    net::ResponseHead head;
    head.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get())
        head.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    head.url = std::move(url);
    return head;
}

}  // namespace

asio::awaitable<Result<PlainAnswer>> open_plain(net::Request request, const net::ClientSettings& settings) {
    auto parsed = boost::urls::parse_uri(request.url);
    if (parsed.has_error() || parsed->scheme_id() != boost::urls::scheme::http)
        co_return fail(fmt::format("not an http address: {}", request.url));
    // (Not inside a bigger expression: g++ 12 mishandles co_await there.)
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto ex = std::make_shared<Exchange>(executor);
    if (auto total = request.timeout ? request.timeout : settings.request_timeout) ex->deadline = Clock::now() + *total;

    // Finding the host and connecting: within the connect limit (and the total one).
    auto connect_by = Clock::now() + settings.connect_timeout;
    if (ex->deadline) connect_by = std::min(connect_by, *ex->deadline);
    ex->stream.expires_at(connect_by);
    tcp::resolver resolver(ex->stream.get_executor());
    const std::string port = parsed->has_port() ? std::string(parsed->port()) : std::string("80");
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(parsed->host_address(), port, kUse);
    if (resolve_ec) co_return fail(resolve_ec.message());
    auto [connect_ec, endpoint] = co_await ex->stream.async_connect(endpoints, kUse);
    if (connect_ec) co_return fail(connect_ec.message());
    boost::system::error_code ignored;
    ex->stream.socket().set_option(tcp::no_delay(true), ignored);

    // The fields asked for and nothing else: no accept, expect or connection of our own.
    http::request<http::string_body> out;
    out.version(11);
    out.method_string(request.method);
    std::string target(parsed->encoded_target());
    if (!target.starts_with('/')) target.insert(0, "/");
    out.target(target);
    out.set(http::field::host, parsed->encoded_host_and_port());
    if (!settings.user_agent.empty()) out.set(http::field::user_agent, settings.user_agent);
    for (const auto& [name, value] : request.headers)
        if (!value.empty()) out.insert(name, value);
    if (request.body || request.method == "POST") {
        out.body() = std::move(request.body).value_or(std::string());
        out.content_length(out.body().size());
    }
    ex->arm();
    auto [write_ec, written] = co_await http::async_write(ex->stream, out, kUse);
    if (write_ec) co_return fail(write_ec.message());
    out = {};

    // The final head; interim ones (100 Continue) are passed over.
    std::optional<http::response_parser<http::empty_body>> head;
    for (;;) {
        head.emplace();
        head->header_limit(kHeadLimit);
        head->body_limit(boost::none);
        if (request.method == "HEAD") head->skip(true);
        ex->arm();
        auto [read_ec, n] = co_await http::async_read_header(ex->stream, ex->buffer, *head, kUse);
        if (read_ec) co_return fail(read_ec.message());
        const unsigned status = head->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
    }

    PlainAnswer answer;
    answer.head = head_of(*head, std::move(request.url));
    if (head->is_done()) {
        answer.next = []() -> asio::awaitable<Result<std::string>> { co_return std::string(); };
        co_return answer;
    }
    const auto length = head->content_length();
    const bool known = length && !head->chunked();
    // Decoded into the pieces: chunked, up to the close, or (without the pipe) of known length.
    ex->parser.emplace(std::move(*head));
    answer.next = [ex] { return next_parsed(ex); };
    if (!known) co_return answer;
    Result<platform::SocketPipe> pipe = platform::SocketPipe::open(kPiece);
    boost::system::error_code ec;
    if (pipe) ex->stream.socket().non_blocking(true, ec);
    if (!pipe || ec) co_return answer;
    ex->left = *length;
    if (ex->deadline) {
        ex->watchdog.expires_at(*ex->deadline);
        ex->watchdog.async_wait([weak = std::weak_ptr<Exchange>(ex)](boost::system::error_code wait_ec) {
            if (auto exchange = weak.lock(); exchange && !wait_ec) exchange->cut_off();
        });
    }
    auto shared = std::make_shared<platform::SocketPipe>(std::move(pipe).value());
    answer.to_socket = [ex, shared](tcp::socket& out) { return splice_body(ex, shared, out); };
    co_return answer;
}

}  // namespace bc
