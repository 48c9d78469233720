#pragma once
// http/ - the HTTP framework; it knows nothing of the program. http.hpp: our
// own Request, Response, Headers (a body is a text or a BodyStream producer).
// http_server.*: the only code that knows Beast: the listener, connections
// (dealt out in turn to the lanes of ServerOptions; io_lanes.*: I/O contexts
// of one thread each, so a connection's steps never change threads), body
// budgets, writing answers (sendfile for file spans) and the graceful stop.
// router.*: patterns, the inputs as RouteInputs (path parameters, the query,
// the JSON body), the framework's own answers (404, 405 with allow, 415, 413,
// 400; HEAD runs the GET route; anything thrown becomes a 500), its blocking
// pool and log line from RouterHooks, and body_limit_layer. cors.*: the
// window's origins. replies.*: {"error"} with the status of an ErrorKind, and
// {"ok"}.
//
// The server's own request and response: plain values that handlers and
// layers work with, so the HTTP library stays inside the connection code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/platform.hpp"
#include "result.hpp"

namespace bc {

namespace asio = boost::asio;

// 80 × 1,048,576: the largest body a JSON input may read unless its route says otherwise.
inline constexpr std::size_t kBodyLimit = 83'886'080;

enum class Method { Get, Head, Post, Put, Delete, Options, Patch, Other };

std::string_view method_name(Method method);

// Header fields in arrival order; names compare without regard to case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first field of that name.
    const std::string* find(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }
    // Replaces every field of that name by one.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value);

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    std::size_t size() const { return fields_.size(); }

private:
    std::vector<Field> fields_;
};

// Visible ASCII (32 to 126) and tabs: the only header values credentials and origins are read from.
bool visible_text(std::string_view text);

// The query decoded as a form: name to text, the last of a repeated name wins.
using Query = std::map<std::string, std::string, std::less<>>;

// What reading a request's body gave.
struct BodyRead {
    // Busy: a big body that waited too long for its turn (see ServerOptions).
    enum class Outcome { Read, TooLong, Broken, Busy };
    Outcome outcome = Outcome::Read;
    std::string text;  // the body when read, else what went wrong
};

// The connection's side of a request body: read on demand, at most once.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual asio::awaitable<BodyRead> read(std::size_t limit) = 0;
};

struct Request {
    Method method = Method::Get;
    std::string method_text;           // as sent, for methods without a name here
    std::string target;                // as sent
    std::string path;                  // the target before '?', still percent-encoded
    std::optional<std::string> query;  // after '?', still encoded; absent without '?'
    Headers headers;
    asio::ip::tcp::endpoint peer;
    // The largest body a JSON input reads; the body-limit layer sets it.
    std::size_t body_limit = kBodyLimit;
    BodySource* body = nullptr;  // null: no body

    asio::awaitable<BodyRead> read_body(std::size_t limit) const;
};

// Splits a request target into path and query.
void set_target(Request& request, std::string target);

// A body produced piece by piece: a file range, a forwarded stream. `next`
// gives the following piece, an empty text at the end, or an error that
// ends the connection (the status line is gone by then).
struct BodyStream {
    std::optional<std::uint64_t> length;  // known: sent as content-length; else chunked
    std::function<asio::awaitable<Result<std::string>>()> next;

    // The same `length` bytes as a span of an open file, which a connection
    // may hand to the system to send (no copy through this process) instead
    // of calling `next`.
    struct FileSpan {
        std::shared_ptr<const platform::InputFile> file;
        std::uint64_t offset = 0;
    };
    std::optional<FileSpan> file;

    // The same `length` bytes written by the producer itself into the
    // connection's socket (non-blocking), which a connection may call instead
    // of `next`: a forwarded answer moved across from another socket without
    // a copy through this process. False when not all of them went.
    std::function<asio::awaitable<bool>(asio::ip::tcp::socket& socket)> to_socket;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::variant<std::string, BodyStream> body;
};

Response empty_response(unsigned status);
// Plain text with a UTF-8 content type.
Response text_response(unsigned status, std::string text);

// `length` bytes of a file from `offset`, opened now (so a missing file is
// an error before any status is chosen) and read in pieces while sent.
Result<BodyStream> file_range_body(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);

// The whole service: a request in, its answer out. Never throws.
using Service = std::function<asio::awaitable<Response>(Request&)>;
// One layer around a service; it may answer itself or call `next`.
using Layer = std::function<asio::awaitable<Response>(Request&, const Service& next)>;

// `layer` around `inner`: the layer sees the request first and the answer last.
Service with_layer(Service inner, Layer layer);

}  // namespace bc
