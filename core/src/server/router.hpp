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

#include "json_text.hpp"
#include "server/caller.hpp"
#include "server/http.hpp"

namespace bc {

struct AppState;

// What a handler is given. Everything here is taken before it runs.
struct Context {
    AppState& state;
    Request& request;
    std::vector<std::pair<std::string, std::string>> params;  // percent-decoded
    Query query;  // only for routes that take the query
    Json json;    // only for routes that take a JSON body

    // The path parameter of that name; empty when the pattern has none.
    const std::string& param(std::string_view name) const;
    const Headers& headers() const { return request.headers; }
    const asio::ip::tcp::endpoint& peer() const { return request.peer; }
    // Credentials in the query (`t`, `k`) count only on routes that take the query.
    Caller caller() const;
};

// A handler answers now (Response) or after waiting (awaitable<Response>).
// It never throws on purpose: anything thrown becomes a 500.
class Handler {
public:
    using Sync = std::function<Response(Context&)>;
    using Async = std::function<asio::awaitable<Response>(Context&)>;

    template <class F>
        requires std::is_convertible_v<std::invoke_result_t<F&, Context&>, Response>
    Handler(F f) : fn_(Sync(std::move(f))) {}

    template <class F>
        requires std::is_same_v<std::invoke_result_t<F&, Context&>, asio::awaitable<Response>>
    Handler(F f) : fn_(Async(std::move(f))) {}

    const Sync* sync() const { return std::get_if<Sync>(&fn_); }
    const Async* async() const { return std::get_if<Async>(&fn_); }

private:
    std::variant<Sync, Async> fn_;
};

// Inputs beyond state, peer, headers and path parameters, which every handler gets.
enum Input : unsigned {
    kQuery = 1,  // the query decoded as a form; one that cannot be decoded answers 400
    kJson = 2,   // the body as one JSON value; wrong type 415, too long 413, not JSON 400
};

struct Route {
    Method method;
    std::string path;
    Handler handler;
    unsigned inputs = 0;
    std::size_t body_limit = 0;  // 0: the limit the body-limit layer set
};

class Router {
public:
    Router(std::vector<Route> routes, std::shared_ptr<AppState> state);
    ~Router();

    asio::awaitable<Response> handle(Request& request) const;

    struct Compiled;

private:
    std::vector<Compiled> routes_;
    std::shared_ptr<AppState> state_;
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

}  // namespace bc
