#include "http/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "async/async.hpp"
#include "platform/platform.hpp"
#include "text_rules.hpp"

namespace bc {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// The most one call hands to the system when a body is sent straight from a file.
constexpr std::size_t kFileSendPiece = 4 * 1024 * 1024;
// Above the 8 KiB default: browsers send every cookie of "localhost", whatever the port.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadPiece = 16 * 1024;
// After an answer on a connection we close, unread bytes are taken for this
// long so the close does not reset the answer away before the client reads it.
constexpr auto kLinger = std::chrono::seconds(2);

// A body read and thrown away, so a connection survives a request whose body no input took.
struct discard_body {
    using value_type = std::uint64_t;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& seen) : seen_(seen) {}
        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, error_code& ec) {
            std::size_t n = asio::buffer_size(buffers);
            seen_ += n;
            ec = {};
            return n;
        }
        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& seen_;
    };
};

Method to_method(http::verb verb) {
    switch (verb) {
        case http::verb::get: return Method::Get;
        case http::verb::head: return Method::Head;
        case http::verb::post: return Method::Post;
        case http::verb::put: return Method::Put;
        case http::verb::delete_: return Method::Delete;
        case http::verb::options: return Method::Options;
        case http::verb::patch: return Method::Patch;
        default: return Method::Other;
    }
}

bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// A request that is not HTTP deserves an answer; a closed or silent peer does not.
bool malformed(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <class Fields>
void copy_headers(const Headers& from, Fields& to) {
    for (const auto& [name, value] : from) to.insert(name, value);
}

// What the HTTP library lets through but two parties could read two ways:
// which host is meant, and where the body ends. Empty when the header is sound.
std::string ambiguous_header(const http::request_parser<http::empty_body>& parser) {
    const auto& header = parser.get();
    if (header.count(http::field::host) > 1) return "more than one Host header";
    const std::size_t codings = header.count(http::field::transfer_encoding);
    if (codings == 0) return {};
    // Only plain chunked is understood; anything else would leave the body's end in doubt.
    if (codings > 1 || !beast::iequals(trim_blanks(header[http::field::transfer_encoding]), "chunked"))
        return "a Transfer-Encoding other than chunked";
    if (header.count(http::field::content_length) > 0) return "both Transfer-Encoding and Content-Length";
    return {};
}

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Shares of a byte budget for big request bodies, handed out in arrival
// order. Waiters sleep on a timer of their own executor, which a release
// wakes early.
class BodyBudget {
public:
    explicit BodyBudget(std::uint64_t total) : total_(total), free_(total) {}

    class Share {
    public:
        Share(BodyBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        Share(Share&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        Share& operator=(Share&& other) noexcept {
            if (this != &other) {
                release();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = other.bytes_;
            }
            return *this;
        }
        ~Share() { release(); }

    private:
        void release() {
            if (budget_) budget_->give_back(std::exchange(bytes_, 0));
            budget_ = nullptr;
        }

        BodyBudget* budget_;
        std::uint64_t bytes_;
    };

    // A share of `bytes` (at most the whole budget), or nothing after `wait`.
    asio::awaitable<std::optional<Share>> take(std::uint64_t bytes, std::chrono::milliseconds wait) {
        bytes = std::min(bytes, total_);
        // (Not inside a bigger expression: g++ 12 mishandles co_await there.)
        asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto waiter = std::make_shared<Waiter>(bytes, executor);
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty() && bytes <= free_) {
                free_ -= bytes;
                co_return Share(this, bytes);
            }
            if (closed_) co_return std::nullopt;
            waiter->timer.expires_after(wait);
            waiters_.push_back(waiter);
        }
        co_await waiter->timer.async_wait(kUse);
        {
            std::lock_guard lock(mutex_);
            if (waiter->granted) co_return Share(this, bytes);
            std::erase(waiters_, waiter);
            // Those behind it may fit now.
            grant_locked();
        }
        co_return std::nullopt;
    }

    // Ends every wait at once without a share, and lets nobody wait from
    // now on (the server is stopping).
    void turn_all_away() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const std::shared_ptr<Waiter>& w : waiters_) wake(w);
    }

private:
    struct Waiter {
        Waiter(std::uint64_t b, const asio::any_io_executor& executor) : bytes(b), timer(executor) {}
        std::uint64_t bytes;
        asio::steady_timer timer;
        bool granted = false;  // guarded by the budget's mutex
    };

    void give_back(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        free_ += bytes;
        grant_locked();
    }

    void grant_locked() {
        while (!waiters_.empty() && waiters_.front()->bytes <= free_) {
            std::shared_ptr<Waiter> w = std::move(waiters_.front());
            waiters_.pop_front();
            free_ -= w->bytes;
            w->granted = true;
            wake(w);
        }
    }

    static void wake(const std::shared_ptr<Waiter>& w) {
        // On the waiter's own strand; a time in the past also ends a wait not yet begun.
        asio::post(w->timer.get_executor(), [w] { w->timer.expires_at(asio::steady_timer::time_point::min()); });
    }

    const std::uint64_t total_;
    std::mutex mutex_;
    std::uint64_t free_;
    bool closed_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace

class Connection;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(tcp::acceptor l, Service s, ServerOptions o)
        : listener(std::move(l)), strand(asio::make_strand(listener.get_executor())), service(std::move(s)),
          options(o), large_bodies(o.large_body_budget) {}

    asio::awaitable<Status> accept_loop();
    asio::awaitable<void> cut_after_grace();
    void start(tcp::socket socket);
    void finished(const std::shared_ptr<Connection>& connection);
    void stop();

    tcp::acceptor listener;
    asio::strand<asio::any_io_executor> strand;  // the listener is used only here
    Service service;
    ServerOptions options;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::unordered_set<std::shared_ptr<Connection>> live;
    std::size_t closing = 0;  // of `live`, those told to close to make room (guarded by `mutex`)
    std::size_t next_lane = 0;  // used in the accept loop only
    Notifier drained;
    asio::steady_timer grace{strand};  // on the strand: from the drain's start until it ends
    BodyBudget large_bodies;
};

// One client connection: requests one after another on one coroutine.
class Connection : public std::enable_shared_from_this<Connection>, public BodySource {
public:
    // Accepted, it already waits for a request, though its thread may not have run it yet.
    Connection(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server)
        : idle_since(now_ticks()), stream_(std::move(socket)), server_(std::move(server)) {}

    asio::any_io_executor executor() { return stream_.get_executor(); }
    asio::awaitable<void> run();
    // Closes the connection at once when it waits for a request; a request
    // in flight is answered first.
    void stop();
    // Ends every read and write, now and later: the request in flight fails
    // and the connection closes.
    void cut();

    // When it began to wait for a request (steady clock ticks), 0 while it works.
    std::atomic<std::int64_t> idle_since{0};
    bool closing_for_room = false;  // guarded by the server's mutex

    asio::awaitable<BodyRead> read(std::size_t limit) override;

private:
    enum class BodyState { Done, Unread, Failed };

    Request make_request(const tcp::endpoint& peer);
    asio::awaitable<void> send_continue();
    asio::awaitable<bool> drain(std::size_t limit);
    asio::awaitable<bool> write(Response& response, bool head, unsigned version, bool& keep_alive);
    asio::awaitable<bool> write_stream(BodyStream& body, http::response<http::empty_body>& head_part, bool head);
    asio::awaitable<bool> send_file_span(const BodyStream::FileSpan& span, std::uint64_t length);
    template <class Buffers>
    asio::awaitable<bool> send_now(Buffers buffers);
    asio::awaitable<void> linger_close();

    void set_idle(bool idle) {
        idle_ = idle;
        idle_since.store(idle ? now_ticks() : 0);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::shared_ptr<HttpServer::Impl> server_;
    bool idle_ = true;  // waiting for a request, or closing: stop() may cut it short
    bool told_to_stop_ = false;  // by stop(), on the connection's own executor
    std::optional<BodyBudget::Share> body_share_;  // held until the request is answered

    // The request in progress. The body parser takes the header parser over.
    std::optional<http::request_parser<http::empty_body>> parser_;
    BodyState body_ = BodyState::Done;
    bool expects_continue_ = false;
    bool continue_sent_ = false;
};

asio::awaitable<void> Connection::run() {
    error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (ec) co_return;
    const ServerOptions& options = server_->options;

    for (;;) {
        set_idle(true);
        if (server_->stopping || told_to_stop_) break;
        if (buffer_.size() == 0) {
            stream_.expires_after(options.idle_timeout);
            auto [read_ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadPiece), kUse);
            if (read_ec) break;
            buffer_.commit(n);
        }

        stream_.expires_after(options.header_timeout);
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(boost::none);  // each input sets its own when it reads
        auto [header_ec, n] = co_await http::async_read_header(stream_, buffer_, *parser_, kUse);
        std::string refused;
        if (header_ec && malformed(header_ec)) refused = header_ec.message();
        else if (!header_ec) refused = ambiguous_header(*parser_);
        if (!refused.empty()) {
            Response refusal = text_response(400, fmt::format("Failed to read the request: {}", refused));
            bool keep = false;
            const bool head = parser_->get().method() == http::verb::head;
            if (co_await write(refusal, head, 11, keep)) co_await linger_close();
            break;
        }
        if (header_ec) break;
        stream_.expires_never();
        set_idle(false);

        const auto& header = parser_->get();
        const unsigned version = header.version();
        bool keep = header.keep_alive();
        Request request = make_request(peer);
        Response response = co_await server_->service(request);
        body_share_.reset();

        keep = keep && !server_->stopping;
        if (body_ == BodyState::Unread) keep = co_await drain(request.body_limit) && keep;
        else if (body_ == BodyState::Failed) keep = false;
        if (!co_await write(response, request.method == Method::Head, version, keep)) break;
        if (!keep) {
            co_await linger_close();
            break;
        }
    }
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
}

void Connection::stop() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        // Also when it has not begun to wait yet: it then ends before its first read.
        self->told_to_stop_ = true;
        if (self->idle_) self->stream_.cancel();
    });
}

void Connection::cut() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        self->told_to_stop_ = true;
        error_code ec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->stream_.cancel();
    });
}

Request Connection::make_request(const tcp::endpoint& peer) {
    const auto& header = parser_->get();
    Request r;
    r.method = to_method(header.method());
    r.method_text = std::string(header.method_string());
    set_target(r, std::string(header.target()));
    for (const auto& field : header) r.headers.add(std::string(field.name_string()), std::string(field.value()));
    r.peer = peer;
    body_ = parser_->is_done() ? BodyState::Done : BodyState::Unread;
    r.body = body_ == BodyState::Unread ? this : nullptr;
    const std::string* expect = r.headers.find("expect");
    expects_continue_ = expect && beast::iequals(*expect, "100-continue");
    continue_sent_ = false;
    return r;
}

asio::awaitable<void> Connection::send_continue() {
    if (!expects_continue_ || continue_sent_) co_return;
    continue_sent_ = true;
    http::response<http::empty_body> interim{http::status::continue_, parser_->get().version()};
    co_await http::async_write(stream_, interim, kUse);
}

asio::awaitable<BodyRead> Connection::read(std::size_t limit) {
    if (body_ != BodyState::Unread) co_return BodyRead{BodyRead::Outcome::Broken, "the body was read already"};
    body_ = BodyState::Failed;  // until it has been read whole
    const auto length = parser_->content_length();
    if (length && *length > limit) co_return BodyRead{BodyRead::Outcome::TooLong, {}};
    // A chunked body may grow to the limit.
    const std::uint64_t expected = length ? *length : limit;
    const ServerOptions& options = server_->options;
    if (expected > options.large_body_from) {
        // Still unread, the body waits in the system's buffers, which hold only a little of it.
        std::optional<BodyBudget::Share> share = co_await server_->large_bodies.take(expected, options.large_body_wait);
        if (!share) co_return BodyRead{BodyRead::Outcome::Busy, {}};
        body_share_.emplace(std::move(*share));
    }
    co_await send_continue();
    http::request_parser<http::string_body> parser(std::move(*parser_));
    parser.body_limit(limit);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kUse);
    if (ec == http::error::body_limit) co_return BodyRead{BodyRead::Outcome::TooLong, {}};
    if (ec) co_return BodyRead{BodyRead::Outcome::Broken, ec.message()};
    body_ = BodyState::Done;
    co_return BodyRead{BodyRead::Outcome::Read, std::move(parser.get().body())};
}

// Reads and drops a body no input took. False when the connection cannot be kept.
asio::awaitable<bool> Connection::drain(std::size_t limit) {
    body_ = BodyState::Failed;
    // A client waiting for "100 Continue" may never send the body: close instead.
    if (expects_continue_ && !continue_sent_) co_return false;
    if (auto length = parser_->content_length(); length && *length > limit) co_return false;
    http::request_parser<discard_body> parser(std::move(*parser_));
    parser.body_limit(limit);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kUse);
    if (ec) co_return false;
    body_ = BodyState::Done;
    co_return true;
}

asio::awaitable<bool> Connection::write(Response& response, bool head, unsigned version, bool& keep_alive) {
    try {
        if (auto* text = std::get_if<std::string>(&response.body)) {
            http::response<http::string_body> out;
            out.result(response.status);
            out.version(version);
            copy_headers(response.headers, out);
            if (status_has_body(response.status)) out.content_length(text->size());
            if (!head) out.body() = std::move(*text);
            out.keep_alive(keep_alive);
            auto [ec, n] = co_await http::async_write(stream_, out, kUse);
            co_return !ec;
        }
        BodyStream& body = std::get<BodyStream>(response.body);
        http::response<http::empty_body> out;
        out.result(response.status);
        out.version(version);
        copy_headers(response.headers, out);
        if (body.length) out.content_length(*body.length);
        else if (version >= 11) out.chunked(true);
        else keep_alive = false;  // HTTP/1.0: the end of the body is the end of the connection
        out.keep_alive(keep_alive);
        co_return co_await write_stream(body, out, head);
    } catch (const std::exception&) {
        // Header text the HTTP library refuses, or a producer that threw.
        co_return false;
    }
}

asio::awaitable<bool> Connection::write_stream(BodyStream& body, http::response<http::empty_body>& head_part,
                                               bool head) {
    http::response_serializer<http::empty_body> serializer(head_part);
    auto [ec, n] = co_await http::async_write_header(stream_, serializer, kUse);
    if (ec) co_return false;
    if (head) co_return true;
    const bool chunked = head_part.chunked();
    if (body.file && body.length && !chunked) co_return co_await send_file_span(*body.file, *body.length);
    if (body.to_socket && body.length && !chunked) {
        error_code ec;
        if (!stream_.socket().non_blocking()) stream_.socket().non_blocking(true, ec);
        if (ec) co_return false;
        co_return co_await body.to_socket(stream_.socket());
    }
    std::uint64_t sent = 0;
    for (;;) {
        Result<std::string> piece = co_await body.next();
        if (!piece) co_return false;  // the status is gone; only closing tells the client
        if (piece->empty()) break;
        sent += piece->size();
        if (body.length && sent > *body.length) co_return false;
        bool written = false;
        if (chunked) written = co_await send_now(http::make_chunk(asio::buffer(*piece)));
        else written = co_await send_now(asio::buffer(*piece));
        if (!written) co_return false;
    }
    if (body.length && sent != *body.length) co_return false;
    if (chunked) {
        auto [last_ec, m] = co_await asio::async_write(stream_, http::make_chunk_last(), kUse);
        if (last_ec) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> Connection::send_file_span(const BodyStream::FileSpan& span, std::uint64_t length) {
    auto& socket = stream_.socket();
    error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);  // a system call only the first time
    if (ec) co_return false;
    std::uint64_t offset = span.offset;
    while (length > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFileSendPiece));
        Result<std::size_t> sent = span.file->send_to_socket(socket.native_handle(), offset, piece);
        if (!sent) co_return false;  // the status is gone; only closing tells the client
        if (*sent == 0) {
            auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, kUse);
            if (wait_ec) co_return false;
            continue;
        }
        offset += *sent;
        length -= *sent;
    }
    co_return true;
}

// Straight to the socket while it takes the bytes, waiting only when it is
// full: an asynchronous write costs a trip through the scheduler (and often
// another thread's wake-up) even when the socket takes everything at once,
// and Asio's own write hands over at most 64 KiB per call.
template <class Buffers>
asio::awaitable<bool> Connection::send_now(Buffers buffers) {
    auto& socket = stream_.socket();
    error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) co_return false;
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
        const std::size_t n = socket.write_some(rest, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, kUse);
            if (wait_ec) co_return false;
            continue;
        }
        if (ec) co_return false;
        rest.consume(n);
    }
    co_return true;
}

asio::awaitable<void> Connection::linger_close() {
    set_idle(true);
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    buffer_.clear();
    stream_.expires_after(kLinger);
    char junk[kReadPiece];
    for (;;) {
        auto [read_ec, n] = co_await stream_.async_read_some(asio::buffer(junk), kUse);
        if (read_ec) break;
    }
}

asio::awaitable<Status> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    if (!listener.is_open()) co_return fail("the listener is not open");
    asio::steady_timer pause(strand);
    while (!stopping) {
        error_code ec;
        tcp::socket socket(listener.get_executor());
        if (options.lanes.empty()) {
            auto [accept_ec, accepted] = co_await listener.async_accept(asio::make_strand(listener.get_executor()), kUse);
            ec = accept_ec;
            socket = std::move(accepted);
        } else {
            const asio::any_io_executor& lane = options.lanes[next_lane++ % options.lanes.size()];
            auto [accept_ec, accepted] = co_await listener.async_accept(lane, kUse);
            ec = accept_ec;
            socket = std::move(accepted);
        }
        if (stopping) break;
        if (ec) {
            // Out of descriptors, or a connection reset before it was taken: try again shortly.
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(kUse);
            continue;
        }
        start(std::move(socket));
    }
    {
        std::lock_guard lock(mutex);
        if (live.empty()) co_return Status{};
        // Set before the last connection can end: its end moves the timer on this strand.
        grace.expires_after(options.stop_grace);
    }
    asio::co_spawn(strand, cut_after_grace(), asio::detached);
    co_await drained.wait();
    co_return Status{};
}

asio::awaitable<void> HttpServer::Impl::cut_after_grace() {
    auto self = shared_from_this();
    auto [ec] = co_await grace.async_wait(kUse);
    if (ec) co_return;
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex);
        open.assign(live.begin(), live.end());
    }
    for (auto& c : open) c->cut();
}

void HttpServer::Impl::start(tcp::socket socket) {
    // An answer's last piece goes out at once, not after the client's next acknowledgement.
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket), shared_from_this());
    std::shared_ptr<Connection> make_room;
    {
        std::lock_guard lock(mutex);
        if (live.size() - closing >= options.max_connections) {
            // The connection that has waited longest for a request gives way.
            std::int64_t oldest = 0;
            for (const auto& c : live) {
                const std::int64_t since = c->idle_since.load();
                if (since != 0 && !c->closing_for_room && (oldest == 0 || since < oldest)) {
                    oldest = since;
                    make_room = c;
                }
            }
            // Nothing can give way: the newcomer's socket closes with it.
            if (!make_room) return;
            make_room->closing_for_room = true;
            ++closing;
        }
        live.insert(connection);
    }
    if (make_room) make_room->stop();
    asio::co_spawn(connection->executor(), connection->run(),
                   [self = shared_from_this(), connection](std::exception_ptr error) {
                       if (error && self->options.on_connection_failure) self->options.on_connection_failure(error);
                       self->finished(connection);
                   });
}

void HttpServer::Impl::finished(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    if (connection->closing_for_room) --closing;
    live.erase(connection);
    if (stopping && live.empty()) {
        drained.notify();
        // Ends a wait begun, and one not begun yet.
        asio::post(strand, [self = shared_from_this()] { self->grace.expires_at(asio::steady_timer::time_point::min()); });
    }
}

void HttpServer::Impl::stop() {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex);
        if (stopping.exchange(true)) return;
        open.assign(live.begin(), live.end());
    }
    asio::post(strand, [self = shared_from_this()] {
        error_code ec;
        self->listener.close(ec);
    });
    for (auto& c : open) c->stop();
    // A big body still waiting for its turn would hold the stop up.
    large_bodies.turn_all_away();
}

HttpServer::HttpServer(tcp::acceptor listener, Service service, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(listener), std::move(service), options)) {
    // Files go out with sendfile, which has no flag against SIGPIPE.
    platform::ignore_broken_pipes();
}

HttpServer::~HttpServer() { impl_->stop(); }

tcp::endpoint HttpServer::local_endpoint() const {
    error_code ec;
    return impl_->listener.local_endpoint(ec);
}

asio::awaitable<Status> HttpServer::run() {
    co_return co_await asio::co_spawn(impl_->strand, impl_->accept_loop(), asio::use_awaitable);
}

asio::awaitable<Status> HttpServer::run(asio::awaitable<void> trigger) {
    asio::co_spawn(impl_->strand, std::move(trigger), [impl = impl_](std::exception_ptr) { impl->stop(); });
    co_return co_await run();
}

void HttpServer::stop() { impl_->stop(); }

}  // namespace bc
