/*
 * Matches each request against route patterns that are compiled once at construction, then fills
 * RouteInputs in a fixed order before calling the handler: path parameters, then the query, then
 * the JSON body. Compiled keeps a route with its pattern split into literal, parameter and rest
 * segments. Its match method collects the still-encoded parameter texts, and handle decodes them.
 * Each failing step returns its own status at once: 404, 405, 400, 413, 415 or 503. An exception
 * from a handler is logged through the hooks and answered with a generic 500.
 */
#include "http/router.hpp"

#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <cassert>
#include <exception>

#include <fmt/format.h>

#include "async/async.hpp"
#include "http/replies.hpp"
#include "text_rules.hpp"

namespace bc {

namespace urls = boost::urls;

// A route together with its pattern, already split into segments in path order, so that matching
// never parses the pattern again.
struct Router::Compiled {
    struct Segment {
        enum class Kind { Literal, Param, Rest };
        Kind kind;
        std::string text;  // the literal, or the parameter's name
    };

    HttpRoute route;
    std::vector<Segment> segments;

    // The raw (still encoded) parameter texts when `path` matches.
    bool match(std::string_view path, std::vector<std::string_view>& raw) const;
};

namespace {

// Splits the pattern at each slash after the leading one. A leading ':' marks a parameter and a
// leading '*' marks a rest segment, and that sign is dropped from the stored name. Example:
// "/api/jobs/:id" gives Literal "api", Literal "jobs", Param "id". An empty piece, from "//" or a
// trailing slash, becomes an empty Literal, which only an empty path segment matches.
std::vector<Router::Compiled::Segment> compile(std::string_view pattern) {
    using Segment = Router::Compiled::Segment;
    assert(pattern.starts_with('/'));
    std::vector<Segment> out;
    std::string_view rest = pattern.substr(1);
    for (;;) {
        std::size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (piece.starts_with(':')) out.push_back({Segment::Kind::Param, std::string(piece.substr(1))});
        else if (piece.starts_with('*')) out.push_back({Segment::Kind::Rest, std::string(piece.substr(1))});
        else out.push_back({Segment::Kind::Literal, std::string(piece)});
        if (slash == std::string_view::npos) break;
        // A rest segment has to be the last one, because match returns as soon as it reaches it;
        // this is checked only when asserts are enabled.
        assert(out.back().kind != Segment::Kind::Rest);
        rest = rest.substr(slash + 1);
    }
    return out;
}

// A GET route also answers HEAD.
bool answers(Method route, Method request) {
    return route == request || (route == Method::Get && request == Method::Head);
}

// Builds the 405 answer, whose Allow header names each method of the path's routes once, with HEAD
// added right after GET. Example: a GET route and a POST route on one path give "GET,HEAD,POST".
Response method_not_allowed(const std::vector<Method>& methods) {
    std::vector<std::string_view> names;
    auto add = [&](std::string_view n) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    };
    for (Method m : methods) {
        add(method_name(m));
        if (m == Method::Get) add("HEAD");
    }
    Response r = empty_response(405);
    r.headers.set("allow", fmt::format("{}", fmt::join(names, ",")));
    return r;
}

// 1 MiB (1048576 bytes). A JSON body longer than this is parsed on the blocking pool.
constexpr std::size_t kParseOffThreadBytes = 1 << 20;

}  // namespace

// The prefixed parser message becomes the body of the 400 answer, both in the router and for
// handlers that parse text themselves.
Result<Json> json_body(std::string_view text) {
    Result<Json> value = parse_json(text);
    if (!value) return fail(fmt::format("Failed to parse the request body as JSON: {}", value.error()));
    return value;
}

// `more` tells whether the path still has a piece to take. A literal must equal its piece byte for
// byte, a parameter needs a non-empty piece, and a rest takes the whole non-empty remainder,
// slashes included. The path matches only if it and the pattern run out together. Example: pattern
// "/a" fails on "/a/b" because `more` stays true, and pattern "/a/b" fails on "/a" because `more`
// is already false when "b" comes up.
bool Router::Compiled::match(std::string_view path, std::vector<std::string_view>& raw) const {
    if (!path.starts_with('/')) return false;
    std::string_view rest = path.substr(1);
    bool more = true;  // a segment (perhaps empty) is still to come
    for (const Segment& seg : segments) {
        if (!more) return false;
        if (seg.kind == Segment::Kind::Rest) {
            if (rest.empty()) return false;
            raw.push_back(rest);
            return true;
        }
        std::size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        // The comparison runs on the still-encoded text, so a percent-escaped letter does not
        // match its literal.
        if (seg.kind == Segment::Kind::Literal ? piece != seg.text : piece.empty()) return false;
        if (seg.kind == Segment::Kind::Param) raw.push_back(piece);
        if (slash == std::string_view::npos) more = false;
        else rest = rest.substr(slash + 1);
    }
    return !more;
}

// Routes keep the order they were given in, and handle tries them in that order, so an earlier
// route wins when two match.
Router::Router(std::vector<HttpRoute> routes, RouterHooks hooks) : hooks_(std::move(hooks)) {
    routes_.reserve(routes.size());
    for (HttpRoute& r : routes) {
        std::vector<Compiled::Segment> segments = compile(r.path);
        routes_.push_back(Compiled{std::move(r), std::move(segments)});
    }
}

Router::~Router() = default;

// A linear search over the few parameters. When the name is absent, the answer is a reference to a
// function-local static empty string, so the reference stays valid.
const std::string& RouteInputs::param(std::string_view name) const {
    static const std::string none;
    for (const auto& [n, v] : params)
        if (n == name) return v;
    return none;
}

// The first route whose path matches and whose method answers is chosen. Routes whose path matches
// but whose method does not only collect methods for a 405. With no path match at all the answer
// is 404.
asio::awaitable<Response> Router::handle(Request& request) const {
    const Compiled* chosen = nullptr;
    std::vector<std::string_view> raw;
    std::vector<Method> path_methods;
    for (const Compiled& r : routes_) {
        std::vector<std::string_view> found;
        if (!r.match(request.path, found)) continue;
        if (answers(r.route.method, request.method)) {
            chosen = &r;
            raw = std::move(found);
            break;
        }
        path_methods.push_back(r.route.method);
    }
    if (!chosen) co_return path_methods.empty() ? empty_response(404) : method_not_allowed(path_methods);
    const HttpRoute& route = chosen->route;

    RouteInputs ctx{request, {}, {}, {}, {}};
    // match pushed the raw texts in segment order, skipping literals, so `i` advances in step with
    // the non-literal segments.
    std::size_t i = 0;
    for (const Compiled::Segment& seg : chosen->segments) {
        if (seg.kind == Compiled::Segment::Kind::Literal) continue;
        // A bad escape or a text that is not UTF-8 answers 400 before the query or the body is
        // touched.
        Result<std::string> value = decode_path_param(raw[i++]);
        if (!value) co_return text_response(400, fmt::format("Invalid URL: {}", value.error()));
        ctx.params.emplace_back(seg.text, std::move(*value));
    }
    if (route.inputs & kQuery) {
        // A request without a query decodes as empty text, which gives an empty Query.
        Result<Query> query = decode_query(request.query.value_or(""));
        if (!query) co_return text_response(400, fmt::format("Failed to deserialize query string: {}", query.error()));
        ctx.query = std::move(*query);
    }
    if (route.inputs & (kJson | kJsonText)) {
        if (!json_content_type(request.headers))
            co_return text_response(415, "Expected request with `Content-Type: application/json`");
        // A route's own nonzero limit takes precedence over the limit the body-limit layer put on
        // the request.
        BodyRead body = co_await request.read_body(route.body_limit ? route.body_limit : request.body_limit);
        if (body.outcome == BodyRead::Outcome::TooLong)
            co_return text_response(413, "Failed to buffer the request body: length limit exceeded");
        if (body.outcome == BodyRead::Outcome::Broken)
            co_return text_response(400, fmt::format("Failed to buffer the request body: {}", body.text));
        if (body.outcome == BodyRead::Outcome::Busy)
            co_return text_response(503, "The server is taking in other large uploads; try again in a minute");
        if (route.inputs & kJsonText) {
            ctx.body = std::move(body.text);
        } else {
            // A big body (an uploaded picture) is parsed on the blocking pool so
            // it does not hold an I/O thread for most of a second.
            // (No co_await inside ?: — g++ 12 miscompiles it.)
            auto parse = [&body] { return json_body(body.text); };
            std::optional<Result<Json>> value;
            if (body.text.size() > kParseOffThreadBytes) value.emplace(co_await run_blocking(*hooks_.blocking, parse));
            else value.emplace(parse());
            // The text is no longer needed; a big one would double the request's memory.
            std::string().swap(body.text);
            // The parse error, with json_body's prefix, becomes the text of the 400.
            if (!*value) co_return text_response(400, value->error());
            ctx.json = std::move(**value);
        }
    }

    // Only the handler call is guarded. An async handler is awaited inside the try, so exceptions
    // it throws while running are caught too.
    try {
        if (const RouteHandler::Sync* f = route.handler.sync()) co_return (*f)(ctx);
        // BasicHandler holds one of exactly two alternatives, so when it is not sync the async
        // pointer is set.
        co_return co_await (*route.handler.async())(ctx);
    } catch (const std::exception& e) {
        hooks_.log(fmt::format("server: {} {} failed: {}", request.method_text, request.path, e.what()));
    } catch (...) {
        hooks_.log(fmt::format("server: {} {} failed", request.method_text, request.path));
    }
    // This line is reached only after a caught exception. The client gets a fixed message, and the
    // details go only to the log.
    co_return error_reply(500, "the server met an unexpected error");
}

// The service holds the router by shared pointer, which keeps it alive for as long as the service
// exists.
Service router_service(std::shared_ptr<const Router> router) {
    return [router = std::move(router)](Request& request) { return router->handle(request); };
}

// Stores the limit on the request before passing it on; handle falls back to it when a route sets
// no limit of its own.
Layer body_limit_layer(std::size_t limit) {
    return [limit](Request& request, const Service& next) {
        request.body_limit = limit;
        return next(request);
    };
}

namespace {

// Percent-escapes must be well formed and the decoded text UTF-8; any other
// character passes as it is, as browsers leave some unescaped.
Result<std::string> percent_decode(std::string_view raw, bool plus_is_space) {
    // A malformed escape such as a lone '%' is refused, and the library's message becomes the
    // error. plus_is_space is set only for query text, where '+' stands for a space.
    auto encoded = urls::make_pct_string_view(raw);
    if (!encoded) return fail(encoded.error().message());
    std::string text = encoded->decode(urls::encoding_opts(plus_is_space));
    if (!valid_utf8(text)) return fail("not UTF-8 once percent-decoded");
    return text;
}

}  // namespace

// In a path, '+' stays a plus.
Result<std::string> decode_path_param(std::string_view raw) { return percent_decode(raw, false); }

// Splits the text on '&', then splits each pair at its first '='. Empty pairs, from "&&" or a
// trailing '&', are skipped, and a pair without '=' gets an empty value. Example: "a=1&&b" gives
// ("a", "1") and ("b", "").
Result<std::vector<std::pair<std::string, std::string>>> decode_query_pairs(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        std::string_view pair = raw.substr(0, raw.find('&'));
        // For the last pair there is no '&' to drop, and std::min keeps the removal within the
        // text's length.
        raw.remove_prefix(std::min(raw.size(), pair.size() + 1));
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        Result<std::string> name = percent_decode(pair.substr(0, eq), true);
        if (!name) return fail(name.error());
        Result<std::string> value =
            percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!value) return fail(value.error());
        out.emplace_back(std::move(*name), std::move(*value));
    }
    return out;
}

// When a name repeats, the later value overwrites the earlier one, so "a=1&a=2" gives a=2.
Result<Query> decode_query(std::string_view raw) {
    auto pairs = decode_query_pairs(raw);
    if (!pairs) return fail(pairs.error());
    Query out;
    for (auto& [name, value] : *pairs) out.insert_or_assign(std::move(name), std::move(value));
    return out;
}

// Keeps the media type before any ';' parameter, trims it and lowercases it. Example:
// "Application/JSON; charset=utf-8" passes, and so does "application/ld+json". A type without '/',
// or with nothing before the '/', is refused.
bool json_content_type(const Headers& headers) {
    const std::string* value = headers.find("content-type");
    if (!value) return false;
    std::string mime = ascii_lower(trim_blanks(std::string_view(*value).substr(0, value->find(';'))));
    std::size_t slash = mime.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    return mime == "application/json" || mime.substr(slash + 1).ends_with("+json");
}

}  // namespace bc
