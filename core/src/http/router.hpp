#pragma once
// Routes and the router. A route is a method, a path pattern, a handler and
// the inputs it takes. The router answers unknown paths (404) and methods
// (405) itself, takes the inputs in order (path parameters, query, the JSON
// body last; the first that fails answers), then runs the handler.
//
// Patterns: literal segments match exactly and case-sensitively; `:name`
// matches one non-empty segment; a final `*name` matches the whole rest
// (slashes included). A trailing slash makes another path.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "blocking_pool.hpp"
#include "http/http.hpp"
#include "json_text.hpp"

namespace bc {

// What the router takes before a handler runs.
struct RouteInputs {
    Request& request;
    std::vector<std::pair<std::string, std::string>> params;  // percent-decoded
    Query query;  // only for routes that take the query
    Json json;    // only for routes that take a JSON body
    std::string body;  // only for routes that take the JSON body as text

    // The path parameter of that name; empty when the pattern has none.
    const std::string& param(std::string_view name) const;
    const Headers& headers() const { return request.headers; }
    const asio::ip::tcp::endpoint& peer() const { return request.peer; }
};

// A handler answers now (Response) or after waiting (awaitable<Response>).
// It never throws on purpose: anything thrown becomes a 500. `Ctx` is what it
// is given: RouteInputs for the router itself, or a program's own context.
template <class Ctx>
class BasicHandler {
public:
    using Sync = std::function<Response(Ctx&)>;
    using Async = std::function<asio::awaitable<Response>(Ctx&)>;

    template <class F>
        requires std::is_convertible_v<std::invoke_result_t<F&, Ctx&>, Response>
    BasicHandler(F f) : fn_(Sync(std::move(f))) {}

    template <class F>
        requires std::is_same_v<std::invoke_result_t<F&, Ctx&>, asio::awaitable<Response>>
    BasicHandler(F f) : fn_(Async(std::move(f))) {}

    const Sync* sync() const { return std::get_if<Sync>(&fn_); }
    const Async* async() const { return std::get_if<Async>(&fn_); }

private:
    std::variant<Sync, Async> fn_;
};

// Inputs beyond peer, headers and path parameters, which every handler gets.
enum Input : unsigned {
    kQuery = 1,  // the query decoded as a form; one that cannot be decoded answers 400
    kJson = 2,   // the body as one JSON value; wrong type 415, too long 413, not JSON 400
    // The body as text, taken as kJson takes it but not parsed: for a handler
    // that reads a big body its own way and parses it with json_body.
    kJsonText = 4,
};

template <class Ctx>
struct BasicRoute {
    Method method;
    std::string path;
    BasicHandler<Ctx> handler;
    unsigned inputs = 0;
    std::size_t body_limit = 0;  // 0: the limit the body-limit layer set
};

using RouteHandler = BasicHandler<RouteInputs>;
using HttpRoute = BasicRoute<RouteInputs>;

// What the router needs from its program: where a big JSON body is parsed
// (off the I/O threads) and where a handler's failure is logged.
struct RouterHooks {
    std::shared_ptr<BlockingPool> blocking;
    std::function<void(const std::string&)> log;
};

class Router {
public:
    Router(std::vector<HttpRoute> routes, RouterHooks hooks);
    ~Router();

    asio::awaitable<Response> handle(Request& request) const;

    struct Compiled;

private:
    std::vector<Compiled> routes_;
    RouterHooks hooks_;
};

Service router_service(std::shared_ptr<const Router> router);

// Sets the largest body a JSON input may read.
Layer body_limit_layer(std::size_t limit);

// Decoders the router uses; their texts follow the router's fixed prefixes.
Result<std::string> decode_path_param(std::string_view raw);
Result<Query> decode_query(std::string_view raw);
// The same pairs in their order, repeats kept.
Result<std::vector<std::pair<std::string, std::string>>> decode_query_pairs(std::string_view raw);
// application/json (parameters allowed) or any type ending in "+json".
bool json_content_type(const Headers& headers);
// A body as the JSON input parses it; the error is the text of its 400.
Result<Json> json_body(std::string_view text);

}  // namespace bc
