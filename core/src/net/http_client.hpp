#pragma once
// net/ - HTTP(S) over libcurl behind our own HttpClient (blocking calls;
// servers run them on the blocking pool). clients.*: local_http_client for
// this computer (never a proxy) and download_client for the internet (the
// system proxy, our user agent, redirects only to the download allow-list,
// stalled transfers aborted). An outside client that never reaches its server
// (name lookup, connection, proxy, handshake) fails with unreachable_text
// ("cannot reach {host}: no internet connection or a proxy in the way?"),
// which is_unreachable tells apart from a server that answered with an error.
// Every HTTPS connection trusts only the root
// authorities carried in the program (root_certificates, made at build time
// from Mozilla's list). download.*: download_file checks the address against
// the allow-list first, stages into "<name>.part", resumes with a range
// (appending only a 206 that starts there), hashes as bytes arrive and renames
// into place only when the digest matches.
//
// Our HTTP(S) client over libcurl. Every call blocks until the exchange ends,
// so servers run it on their blocking pool, never on an I/O thread.
//
// Redirects are never left to libcurl: each hop is checked by the client's
// redirect rule before it is requested, so a rule cannot be bypassed by a
// server's answer.

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_text.hpp"
#include "result.hpp"
#include "text_rules.hpp"

namespace bc::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // Sent as the request body when set (an empty one gives content-length 0).
    std::optional<std::string> body;
    // The whole exchange, redirects and answer body included; unset leaves the
    // client's own limit.
    std::optional<std::chrono::milliseconds> timeout;
    // Set from another thread to end the exchange within about a second
    // (a server's stop); the request then fails with kTransferStoppedText.
    const std::atomic<bool>* abort = nullptr;
};

inline constexpr std::string_view kTransferStoppedText = "the transfer was stopped";

// A request whose body is `body` in compact JSON, with its content type.
Request json_request(std::string method, std::string url, const Json& body);

struct ResponseHead {
    int status = 0;
    Headers headers;  // names in lower case, in the order they came
    std::string url;  // the address that gave this answer, after redirects

    // The first value of a header, by its lower-case name.
    const std::string* header(std::string_view name) const;
};

struct Response : ResponseHead {
    std::string body;
    Result<Json> json() const { return parse_json(body); }
};

// "404 Not Found": the status and its standard reason phrase, or the number
// alone when it has none.
std::string status_text(int status);

// Parses an absolute address; the error is the parser's own text.
Result<boost::urls::url> parse_address(std::string_view text);

struct RedirectDecision {
    bool follow = true;
    std::string reason;  // why it was refused
};

// Asked before every redirect: the address to follow next and every address
// requested so far in this chain, the first one included.
using RedirectRule = std::function<RedirectDecision(boost::urls::url_view next, const std::vector<std::string>& chain)>;

// Only tests fill these, to reach a stand-in server on loopback under a real
// host name; the program itself always leaves them empty.
struct TestOverrides {
    std::vector<std::string> resolve;   // libcurl resolve entries, "host:port:address"
    std::string trusted_roots_pem;      // replaces the carried root authorities when set
    std::optional<std::chrono::seconds> stall_timeout;  // replaces the client's stall limit
};

struct ClientSettings {
    bool system_proxy = true;  // false: no proxy, whatever the environment says
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};  // TLS handshake included
    std::optional<std::chrono::milliseconds> request_timeout;  // per request, unless the request sets one
    std::string user_agent;  // empty: no user-agent header
    // Unset: the client's own rule, which follows up to 10 redirects anywhere.
    RedirectRule redirect_rule;
    // false: a redirect is the answer itself, like any other status.
    bool follow_redirects = true;
    // A transfer that moves less than one byte a second for this long is
    // aborted, so a silent server cannot hold a request forever.
    std::optional<std::chrono::seconds> stall_timeout;
    // A server out on the internet: failing to reach it at all is told as the
    // connection's trouble (unreachable_text), not the server's.
    bool outside = false;
    TestOverrides test;
};

inline constexpr std::string_view kCannotReach = "cannot reach ";

// "cannot reach {host}: no internet connection or a proxy in the way?
// ({detail})", or with a proxy's own words when the proxy failed.
std::string unreachable_text(std::string_view host, bool proxy_failed, std::string_view detail);
// The error of an outside client that never reached its server.
bool is_unreachable(std::string_view error);

// What a streamed exchange came to. `head` is set once the answer's head
// arrived; `error` is set when the exchange failed (before the head: no answer;
// after it: the body broke off or the handler stopped it).
struct StreamResult {
    std::optional<ResponseHead> head;
    std::optional<std::string> error;
    bool stopped = false;  // the handler asked to stop
};

struct StreamHandler {
    // Once, when the final answer's head is in; false stops the exchange.
    std::function<bool(const ResponseHead&)> on_head;
    // For every piece of the body as it arrives; false stops the exchange.
    std::function<bool(std::string_view chunk)> on_body;
};

class HttpClient {
public:
    explicit HttpClient(ClientSettings settings);

    // The whole answer in memory. Fails only when no answer came whole; an
    // error status is an answer.
    Result<Response> send(const Request& request) const;
    // The answer's body piece by piece, never held whole.
    StreamResult stream(const Request& request, const StreamHandler& handler) const;

    const ClientSettings& settings() const { return settings_; }

private:
    ClientSettings settings_;
};

}  // namespace bc::net
