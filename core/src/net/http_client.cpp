/*
 * Implements the HTTP client on libcurl's easy interface, following redirects by hand rather than
 * through libcurl. HttpClient::stream runs one transfer per hop on a single reused handle.
 * on_header_line builds the head and spots redirects, on_body_data forwards body bytes to the
 * caller's handler, and follow_redirect checks the next address against the redirect rule,
 * rewrites the method and drops credentials across origins. A Connection holds what every hop
 * shares: the deadline, the root certificates and test name overrides. An Exchange holds the
 * changing request and the chain of addresses asked. send wraps stream to buffer a whole response.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "net/root_certificates.hpp"
#include "text_rules.hpp"

namespace bc::net {

namespace {

using Clock = std::chrono::steady_clock;

// The default rule refuses a hop once the chain exceeds this, so ten redirects pass and the
// eleventh fails.
constexpr std::size_t kMaxRedirects = 10;

// Headers that prove who the caller is; they never travel to another origin.
constexpr std::string_view kCredentialHeaders[] = {
    "authorization", "cookie", "proxy-authorization", "x-bc-token", "x-bc-key",
};

// curl_global_init runs once per process, however many clients are built, and always before any
// handle exists.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Stops at the first failed append, keeping the lines already listed. No lines give a null list.
Slist make_slist(const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) break;
        list = next;
    }
    return Slist(list);
}

// Only the stored name is lowercased, so the name passed in must already be lowercase.
bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ascii_lower(h.first) == name; });
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string origin_of(boost::urls::url_view u) {
    return fmt::format("{}://{}:{}", ascii_lower(u.scheme()), ascii_lower(u.encoded_host()),
                       u.has_port() ? std::string(u.port()) : std::string(u.scheme_id() == boost::urls::scheme::https ? "443" : "80"));
}

// One hop of a request: what libcurl is told for it, and what came back.
struct Hop {
    const StreamHandler* handler = nullptr;
    ResponseHead head;
    // Set once the final head reached the handler; any later header lines are trailers and are
    // ignored.
    bool head_delivered = false;
    // The handler refused the head or a chunk, and the transfer was cut on that account.
    bool stopped = false;
    bool follow_redirects = true;
    // The head was a redirect to follow. The transfer was cut so that stream can move on to
    // location.
    bool redirecting = false;
    std::optional<std::string> location;
};

// libcurl hands us the head line by line; a status line starts a new head
// (interim 1xx answers come first), the empty line ends it.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (hop->head_delivered) return n;  // trailers
    // A status line starts a fresh head, so an interim 1xx answer's headers never mix with the
    // final ones; only the hop's URL is kept.
    if (line.starts_with("HTTP/")) {
        hop->head = ResponseHead{.status = 0, .headers = {}, .url = std::move(hop->head.url)};
        hop->location.reset();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            // The status is the three characters after the first space. For example, "HTTP/1.1 206
            // Partial Content" gives 206 and "HTTP/2 200" gives 200.
            std::string_view code = line.substr(sp + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), hop->head.status);
        }
        return n;
    }
    std::string_view body = trim_ascii_space(line);
    if (body.empty()) {
        if (hop->head.status >= 100 && hop->head.status < 200) return n;
        const std::string* location = hop->head.header("location");
        // Returning a short count makes libcurl abort. stream checks redirecting before it treats
        // that abort as an error.
        if (hop->follow_redirects && is_redirect(hop->head.status) && location) {
            hop->location = *location;
            hop->redirecting = true;
            return 0;  // no need for the body of a redirect
        }
        hop->head_delivered = true;
        // A handler that refuses the head stops the transfer before any body byte reaches it.
        if (hop->handler->on_head && !hop->handler->on_head(hop->head)) {
            hop->stopped = true;
            return 0;
        }
        return n;
    }
    // A line starting with whitespace continues the previous header value and is joined to it with
    // one space.
    if ((line.front() == ' ' || line.front() == '\t') && !hop->head.headers.empty()) {
        hop->head.headers.back().second += ' ';
        hop->head.headers.back().second += body;
        return n;
    }
    auto colon = body.find(':');
    if (colon == std::string_view::npos) return n;
    // Names are lowercased and both sides trimmed, which ResponseHead::header relies on when it
    // compares exactly. Lines without a colon are dropped.
    hop->head.headers.emplace_back(ascii_lower(trim_ascii_space(body.substr(0, colon))), std::string(trim_ascii_space(body.substr(colon + 1))));
    return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t n = size * count;
    if (!hop->head_delivered) return 0;  // cannot happen: the head always ends first
    if (n == 0) return 0;
    // A short count makes libcurl abort; stopped records that the handler asked for it.
    if (hop->handler->on_body && !hop->handler->on_body(std::string_view(data, n))) {
        hop->stopped = true;
        return 0;
    }
    return n;
}

// libcurl calls this at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

RedirectDecision default_redirect_rule(boost::urls::url_view, const std::vector<std::string>& chain) {
    if (chain.size() > kMaxRedirects) return {false, "too many redirects"};
    return {};
}

// What stays the same for every hop of one request.
struct Connection {
    const ClientSettings* settings = nullptr;
    // Fixed once per request, so the timeout covers all hops together, not each one.
    std::optional<Clock::time_point> deadline;
    // Points at the PEM text without copying it, so that text must outlive the transfer.
    curl_blob roots{};
    Slist resolve;
    // libcurl writes its detailed failure message here; it is cleared before each perform.
    char errbuf[CURL_ERROR_SIZE] = {};
};

// The request as it goes on from hop to hop.
struct Exchange {
    boost::urls::url url;
    std::string method;
    std::optional<std::string_view> body;  // the request's own bytes: a big body is never copied
    Headers headers;
    std::vector<std::string> chain;  // every address asked so far
};

Slist header_lines(const Exchange& ex) {
    std::vector<std::string> lines;
    for (const auto& [k, v] : ex.headers) lines.push_back(fmt::format("{}: {}", k, v));
    lines.emplace_back("Expect:");  // send bodies at once, without waiting for 100-continue
    // An empty "Content-Type:" line stops libcurl from adding its default form type to a body the
    // caller left untyped.
    if (ex.body && !has_header(ex.headers, "content-type")) lines.emplace_back("Content-Type:");
    return make_slist(lines);
}

void set_connection_options(CURL* h, Connection& conn) {
    const ClientSettings& s = *conn.settings;
    // Only http and https are allowed, on every hop.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects stay manual, so each hop passes the redirect rule and loses credentials across
    // origins.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, conn.errbuf);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    if (conn.deadline) {
        // The remaining time is sent, at least 1 ms, because 0 means no limit in libcurl. A
        // deadline already past gives 1 ms and fails almost at once.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*conn.deadline - Clock::now()).count();
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<decltype(left)>(left, 1)));
    }
    // A test's stall timeout wins over the client's. Staying below 1 byte per second for that many
    // seconds aborts the transfer.
    if (auto stall = s.test.stall_timeout ? s.test.stall_timeout : s.stall_timeout) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall->count()));
    }
    if (!s.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
    if (!s.system_proxy) {
        // An empty proxy together with a "*" no-proxy list keeps environment proxy variables from
        // applying as well.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    // Only the roots we carry (or a test's) count; the system's store is never read.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &conn.roots);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &conn.roots);
    if (conn.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, conn.resolve.get());
}

// libcurl keeps the pointers given here until the transfer ends.
void set_request_options(CURL* h, const Exchange& ex, const std::string& url, curl_slist* headers, Hop* hop) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, hop);
    if (ex.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (ex.body || ex.method == "POST") {
        // Never a null pointer: libcurl would read the body from standard input then.
        const std::string_view b = ex.body && !ex.body->empty() ? *ex.body : std::string_view("");
        // The explicit size lets bodies containing zero bytes go out whole. libcurl reads the
        // bytes in place, so the body must live until perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.data());
        // Another method with a body, such as PUT, uses the POST mechanics but sends its own name.
        if (ex.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    } else if (ex.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // Bodiless methods other than GET and HEAD, such as DELETE, are sent by name.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    }
}

bool is_credential(const std::pair<std::string, std::string>& header) {
    const std::string k = ascii_lower(header.first);
    return std::find(std::begin(kCredentialHeaders), std::end(kCredentialHeaders), k) != std::end(kCredentialHeaders);
}

// Moves the exchange on to the redirect's target, or gives why it may not go.
std::optional<std::string> follow_redirect(Exchange& ex, const Hop& hop, const RedirectRule& rule) {
    auto ref = boost::urls::parse_uri_reference(*hop.location);
    boost::urls::url next;
    if (ref.has_error() || boost::urls::resolve(ex.url, *ref, next).has_error())
        return fmt::format("the server redirected to an address that is not valid ({})", *hop.location);
    // Fragments are never sent, so they are dropped before the rule sees the address.
    next.remove_fragment();
    // The chain lacks this target; stream adds it on the next pass.
    if (RedirectDecision d = rule(next, ex.chain); !d.follow)
        return fmt::format("error following redirect to {}: {}", next.buffer(), d.reason);
    const int status = hop.head.status;
    // 303 turns any method but HEAD into GET, and 301 or 302 turn POST into GET, dropping the body
    // with its type and length. 307 and 308 keep the method and body.
    if ((status == 303 && ex.method != "HEAD") || ((status == 301 || status == 302) && ex.method == "POST")) {
        ex.method = "GET";
        ex.body.reset();
        std::erase_if(ex.headers, [](const auto& kv) {
            const std::string k = ascii_lower(kv.first);
            return k == "content-type" || k == "content-length";
        });
    }
    if (origin_of(next) != origin_of(ex.url)) std::erase_if(ex.headers, is_credential);
    ex.url = std::move(next);
    return std::nullopt;
}

// No connection was ever made: the name, the route, the proxy or the
// handshake failed, or the time ran out before any connection.
bool never_connected(CURL* h, CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        // A timeout counts only when the connect time is still zero, meaning the time ran out
        // before any connection was made.
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            return curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0;
        }
        default:
            return false;
    }
}

// libcurl's words when the proxy would not open the tunnel (it answered its
// CONNECT with an error).
bool tunnel_refused(std::string_view detail) {
    return detail.find("CONNECT tunnel failed") != std::string_view::npos ||
           detail.find("from proxy after CONNECT") != std::string_view::npos;
}

}  // namespace

std::string unreachable_text(std::string_view host, bool proxy_failed, std::string_view detail) {
    // Every message starts with kCannotReach, which is the prefix is_unreachable tests;
    // proxy_failed only picks the hint.
    if (proxy_failed)
        return fmt::format("{}{}: the proxy refused the connection or could not be reached; check https_proxy ({})",
                           kCannotReach, host, detail);
    return fmt::format("{}{}: no internet connection or a proxy in the way? ({})", kCannotReach, host, detail);
}

bool is_unreachable(std::string_view error) { return error.starts_with(kCannotReach); }

Request json_request(std::string method, std::string url, const Json& body) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers.emplace_back("content-type", "application/json");
    // The content-type is set here, so header_lines adds no empty one.
    r.body = compact_json(body);
    return r;
}

const std::string* ResponseHead::header(std::string_view name) const {
    // Exact comparison against names that on_header_line lowercased; the first match wins.
    for (const auto& [k, v] : headers)
        if (k == name) return &v;
    return nullptr;
}

std::string status_text(int status) {
    namespace http = boost::beast::http;
    // Unknown codes and negatives come back as the bare number. For example, 404 gives "404 Not
    // Found" and 999 gives "999".
    if (status < 0 || http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown)
        return std::to_string(status);
    return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
}

Result<boost::urls::url> parse_address(std::string_view text) {
    // Only absolute addresses with a scheme parse; a relative reference is an error here.
    auto parsed = boost::urls::parse_uri(text);
    if (parsed.has_error()) return fail(fmt::format("invalid address ({})", parsed.error().message()));
    return boost::urls::url(*parsed);
}

// Every constructor runs the once-only libcurl setup, so no handle is created before it.
HttpClient::HttpClient(ClientSettings settings) : settings_(std::move(settings)) { global_init(); }

Result<Response> HttpClient::send(const Request& request) const {
    Response response;
    // Keeps the whole body in memory. An answer outside 2xx is still a Response, because this
    // handler never stops the transfer.
    StreamHandler handler{
        .on_head = [&](const ResponseHead& head) { static_cast<ResponseHead&>(response) = head; return true; },
        .on_body = [&](std::string_view chunk) { response.body.append(chunk); return true; },
    };
    StreamResult r = stream(request, handler);
    // Any error discards the partial response, even one whose head already arrived.
    if (r.error) return fail(*r.error);
    return response;
}

StreamResult HttpClient::stream(const Request& request, const StreamHandler& handler) const {
    StreamResult result;
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        result.error = "http client";
        return result;
    }
    auto first = parse_address(request.url);
    if (!first) {
        result.error = first.error();
        return result;
    }

    Connection conn;
    conn.settings = &settings_;
    // A per-request timeout wins over the client's. The deadline starts now and spans every hop.
    if (auto t = request.timeout ? request.timeout : settings_.request_timeout) conn.deadline = Clock::now() + *t;
    const std::string_view roots =
        settings_.test.trusted_roots_pem.empty() ? carried_root_certificates() : settings_.test.trusted_roots_pem;
    conn.roots = curl_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    conn.resolve = make_slist(settings_.test.resolve);
    // A client without its own rule follows any redirect, up to kMaxRedirects.
    const RedirectRule& rule = settings_.redirect_rule ? settings_.redirect_rule : RedirectRule(default_redirect_rule);

    std::optional<std::string_view> body;
    if (request.body) body = *request.body;
    Exchange ex{.url = std::move(first).value(), .method = request.method, .body = body,
                .headers = request.headers, .chain = {}};
    ex.url.remove_fragment();

    for (;;) {
        // Each address is recorded before it is asked, so the rule sees the full chain.
        ex.chain.emplace_back(ex.url.buffer());
        CURL* h = curl.get();
        // One handle serves every hop, so its options are cleared here and all set again below.
        curl_easy_reset(h);
        Hop hop;
        hop.handler = &handler;
        hop.follow_redirects = settings_.follow_redirects;
        hop.head.url = std::string(ex.url.buffer());
        const std::string url_text(ex.url.buffer());
        Slist header_list = header_lines(ex);
        set_connection_options(h, conn);
        set_request_options(h, ex, url_text, header_list.get(), &hop);
        // A progress callback is installed only when the caller supplied an abort flag.
        if (request.abort) {
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.abort));
        }

        // Cleared so that a message left by an earlier hop is not reported for this one.
        conn.errbuf[0] = '\0';
        const CURLcode rc = curl_easy_perform(h);
        // An abort with the flag set is reported as a stopped transfer rather than as libcurl's
        // error.
        if (rc == CURLE_ABORTED_BY_CALLBACK && request.abort && request.abort->load()) {
            result.error = std::string(kTransferStoppedText);
            return result;
        }

        // Checked before rc, because a redirect cuts the transfer on purpose and rc then holds
        // libcurl's write error.
        if (hop.redirecting) {
            if (auto refused = follow_redirect(ex, hop, rule)) {
                result.error = std::move(refused);
                return result;
            }
            continue;
        }
        // The head is returned even alongside an error, so callers can tell a broken transfer from
        // one that never got an answer.
        if (hop.head_delivered) result.head = std::move(hop.head);
        result.stopped = hop.stopped;
        if (rc != CURLE_OK) {
            // libcurl's detailed message is preferred over the generic text for the code.
            const std::string detail = conn.errbuf[0] ? std::string(conn.errbuf) : std::string(curl_easy_strerror(rc));
            const bool refused = tunnel_refused(detail);
            // The unreachable wording is used only by clients marked outside, and only when no
            // head arrived and either no connection was made or the proxy refused the tunnel.
            if (settings_.outside && !result.head && (refused || never_connected(h, rc)))
                result.error = unreachable_text(std::string(ex.url.encoded_host()),
                                                refused || rc == CURLE_COULDNT_RESOLVE_PROXY, detail);
            else
                result.error = detail;
        } else if (!result.head) result.error = "the server sent no answer";
        return result;
    }
}

}  // namespace bc::net
