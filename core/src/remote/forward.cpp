#include "remote/forward.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "net/form.hpp"
#include "remote/mode.hpp"
#include "remote/plain_relay.hpp"
#include "http/replies.hpp"
#include "http/router.hpp"

namespace bc {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 9> kForwarded = {
    "/api/upload", "/api/segment", "/api/analyze", "/api/plate", "/api/extend",
    "/api/direct", "/api/jobs", "/api/library", "/api/files/",
};

constexpr std::array<std::string_view, 5> kRequestHeaders = {
    "content-type", "range", "accept", "if-none-match", "if-modified-since",
};

constexpr std::array<std::string_view, 7> kAnswerHeaders = {
    "content-type", "content-range", "accept-ranges", "cache-control", "etag", "last-modified", "content-disposition",
};

// Pieces in flight between the client's thread and the answer: enough to
// keep both sides busy, few enough that a slow reader holds little memory.
constexpr std::size_t kPiecesInFlight = 4;

// A forwarded exchange may take this long in all: a big upload on a slow link.
constexpr std::chrono::seconds kRelayLimit{21'600};

bool valid_header_value(std::string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 32 && u != '\t') || u == 127) return false;
    }
    return true;
}

// One message from the client's thread: the head, a piece of the body, or the end.
struct Piece {
    enum class Kind { Head, Body, End } kind = Kind::End;
    net::ResponseHead head;
    std::string data;                  // a body piece
    std::optional<std::string> error;  // with End: why the exchange failed
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Piece)>;

// Closes the channel when the answer is done with it (sent or dropped), so
// the client's thread stops at its next piece instead of running on.
struct ChannelCloser {
    explicit ChannelCloser(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    ChannelCloser(const ChannelCloser&) = delete;
    ChannelCloser& operator=(const ChannelCloser&) = delete;
    ~ChannelCloser() { channel->close(); }
    std::shared_ptr<Channel> channel;
};

// On the client's thread: waits while the channel is full; false once the answer is gone.
bool hand_over(Channel& channel, Piece piece) {
    try {
        channel.async_send(boost::system::error_code{}, std::move(piece), asio::use_future).get();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The body as it comes from libcurl, gathered into pieces of at least
// 256 KiB (the rest at the end): every piece handed over wakes the answer's
// side, which costs more than the copy.
class BodyPieces {
public:
    explicit BodyPieces(Channel& channel) : channel_(channel) {}

    bool add(std::string_view data) {
        if (gathered_.empty()) gathered_.reserve(kWaitLimit + data.size());
        gathered_.append(data);
        if (gathered_.size() < kPieceSize) return true;
        if (gathered_.size() < kWaitLimit) {
            // Room in the channel: hand it over now; else gather on rather than wait
            // (a refused try_send leaves its argument as it was).
            Piece piece = body_piece(std::move(gathered_));
            if (channel_.try_send(boost::system::error_code{}, std::move(piece))) gathered_ = {};
            else gathered_ = std::move(piece.data);
            return true;
        }
        return flush();
    }

    bool flush() {
        if (gathered_.empty()) return true;
        return hand_over(channel_, body_piece(std::exchange(gathered_, {})));
    }

private:
    static constexpr std::size_t kPieceSize = 1024 * 1024;
    static constexpr std::size_t kWaitLimit = 2 * 1024 * 1024;
    static Piece body_piece(std::string data) { return Piece{Piece::Kind::Body, {}, std::move(data), {}}; }

    Channel& channel_;
    std::string gathered_;
};

asio::awaitable<std::optional<Piece>> take(Channel& channel) {
    auto [ec, piece] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(piece);
}

std::optional<std::uint64_t> content_length(const net::ResponseHead& head) {
    const std::string* text = head.header("content-length");
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return n;
}

}  // namespace

bool forwarded_path(std::string_view path) {
    if (path.empty()) path = "/";
    for (std::string_view entry : kForwarded) {
        if (path == entry) return true;
        if (path.starts_with(entry) && path.size() > entry.size() && path[entry.size()] == '/') return true;
        if (entry.ends_with('/') && path.starts_with(entry)) return true;
    }
    return false;
}

Result<std::string> forward_address(std::string_view url, std::string_view path,
                                    const std::optional<std::string>& query) {
    std::string address = fmt::format("{}{}", url, path);
    if (!query) return address;
    auto pairs = decode_query_pairs(*query);
    if (!pairs) return fail(pairs.error());
    std::erase_if(*pairs, [](const auto& pair) { return pair.first == "t" || pair.first == "k"; });
    if (!pairs->empty()) address += "?" + net::form_encode_pairs(*pairs);
    return address;
}

net::Headers forwarded_request_headers(const Headers& incoming) {
    net::Headers out;
    for (std::string_view name : kRequestHeaders)
        if (const std::string* value = incoming.find(name)) out.emplace_back(std::string(name), *value);
    return out;
}

namespace {

// The answer as relayed: the status, the named headers that are sound, and
// the body as `next` gives it.
Response relayed(const net::ResponseHead& head, std::function<asio::awaitable<Result<std::string>>()> next,
                 std::function<asio::awaitable<bool>(asio::ip::tcp::socket&)> to_socket = {}) {
    if (head.status < 100 || head.status > 999) return empty_response(502);
    Response response;
    response.status = static_cast<unsigned>(head.status);
    for (std::string_view name : kAnswerHeaders)
        if (const std::string* value = head.header(name); value && valid_header_value(*value))
            response.headers.add(std::string(name), *value);
    // A status that has no body: none is sent (nor a chunked ending), whatever was said.
    if (head.status < 200 || head.status == 204 || head.status == 304) return response;
    BodyStream body;
    // The length goes out as content-length from here, never twice.
    body.length = content_length(head);
    body.next = std::move(next);
    body.to_socket = std::move(to_socket);
    response.body = std::move(body);
    return response;
}

Response no_answer(std::string_view why) {
    return error_reply(ErrorKind::Upstream, fmt::format("the GPU server (API mode) does not answer: {}", why));
}

// An https GPU server: libcurl on a pool thread, handing the pieces over.
asio::awaitable<Response> relay_with_curl(net::Request request, BlockingPool& pool) {
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor, kPiecesInFlight);
    auto closer = std::make_shared<ChannelCloser>(channel);

    asio::post(pool, [channel, request = std::move(request)] {
        const net::HttpClient client = gpu_server_client(kRelayLimit);
        BodyPieces pieces(*channel);
        net::StreamHandler handler{
            .on_head = [&](const net::ResponseHead& head) {
                return hand_over(*channel, Piece{Piece::Kind::Head, head, {}, {}});
            },
            .on_body = [&](std::string_view data) { return pieces.add(data); },
        };
        net::StreamResult result = client.stream(request, handler);
        if (!result.stopped && pieces.flush()) hand_over(*channel, Piece{Piece::Kind::End, {}, {}, result.error});
    });

    std::optional<Piece> first = co_await take(*channel);
    if (!first || first->kind != Piece::Kind::Head) co_return no_answer(first && first->error ? *first->error : "no answer");
    co_return relayed(first->head, [channel, closer]() -> asio::awaitable<Result<std::string>> {
        for (;;) {
            std::optional<Piece> piece = co_await take(*channel);
            if (!piece) co_return fail(std::string("the GPU server's answer broke off"));
            if (piece->kind == Piece::Kind::Body) {
                if (piece->data.empty()) continue;
                co_return std::move(piece->data);
            }
            if (piece->kind == Piece::Kind::End && piece->error) co_return fail(*piece->error);
            co_return std::string();
        }
    });
}

}  // namespace

asio::awaitable<Response> relay_to_gpu_server(net::Request request, BlockingPool& pool) {
    // Plain http is this computer (the address rule): read on this thread, straight into the pieces sent.
    if (!request.url.starts_with("http://")) co_return co_await relay_with_curl(std::move(request), pool);
    const net::ClientSettings settings = gpu_server_client(kRelayLimit).settings();
    Result<PlainAnswer> answer = co_await open_plain(std::move(request), settings);
    if (!answer) co_return no_answer(answer.error());
    co_return relayed(answer->head, std::move(answer->next), std::move(answer->to_socket));
}

}  // namespace bc
