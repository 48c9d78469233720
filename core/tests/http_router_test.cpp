// The framework's own answers, the layers and caller identity, over real
// HTTP against the server on a loopback port.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "home/settings.hpp"
#include "http/cors.hpp"
#include "http/replies.hpp"
#include "http_client.hpp"
#include "run_async.hpp"
#include "server/app_state.hpp"
#include "server/caller.hpp"
#include "server/routes.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

using testing::HeaderList;
using testing::http_exchange;
using testing::http_request;
using testing::HttpReply;
using testing::TestServer;

// Routes shaped like the real table's, answering with what they were given.
// A stand-in takes the place of the real route of the same method and path.
std::vector<Route> test_routes() {
    // kQuery lets a handler receive the decoded query and kJson parses the body as JSON; routes
    // without these flags ignore that input.
    std::vector<Route> routes;
    auto add = [&](Route r) { routes.push_back(std::move(r)); };
    // /api/state refuses callers with no identity, which gives the 401 seen in the CORS cases.
    add({Method::Get, "/api/state", [](Context& c) -> Response {
             if (auto refused = refuse_nobody(c.caller())) return *refused;
             return ok_reply();
         }, kQuery});
    add({Method::Post, "/api/echo", [](Context& c) { return json_response(Json{{"json", c.json}, {"query", c.query}}); },
         kQuery | kJson});
    add({Method::Post, "/api/size", [](Context& c) { return json_response(Json{{"bytes", c.json.get<std::string>().size()}}); },
         kJson});
    // The last value is a route-level body limit of 10 bytes, so the 11-byte body [1,2,3,4,5] in
    // the cases gets a 413.
    add({Method::Post, "/api/small", [](Context&) -> Response { return ok_reply(); }, kJson, 10});
    add({Method::Post, "/api/upload", [](Context&) -> Response { return ok_reply(); }, kJson});
    add({Method::Post, "/api/jobs/:id/cancel", [](Context& c) { return json_response(Json{{"id", c.param("id")}}); },
         kQuery});
    add({Method::Get, "/api/files/*rel", [](Context& c) { return json_response(Json{{"rel", c.param("rel")}}); },
         kQuery});
    add({Method::Get, "/api/keys", [](Context&) -> Response { return ok_reply(); }, kQuery});
    // The owner check runs only after the JSON body has parsed, so a bad body from a key holder
    // gets 400 before it could get 403.
    add({Method::Post, "/api/keys", [](Context& c) -> Response {
             if (auto refused = refuse_unless_owner(c.caller())) return *refused;
             return ok_reply();
         }, kQuery | kJson});
    add({Method::Post, "/api/ready", [](Context&) -> Response { return ok_reply(); }, kQuery});
    // /whoami echoes how the caller was identified, for the identity table below.
    add({Method::Get, "/whoami", [](Context& c) {
             Caller who = c.caller();
             return json_response(Json{{"owner", who.owner()}, {"nobody", who.nobody()}, {"name", who.name}});
         }, kQuery});
    // /boom throws, to check that an escaping exception becomes a 500 with a JSON error.
    add({Method::Get, "/boom", [](Context&) -> Response { throw std::runtime_error("boom"); }});
    // /later returns an awaitable, to check that coroutine handlers answer like plain ones.
    add({Method::Get, "/later", [](Context&) -> asio::awaitable<Response> { co_return json_response(Json{{"later", true}}); }});
    for (Route& real : app_routes()) {
        auto same = [&real](const Route& r) { return r.method == real.method && r.path == real.path; };
        if (std::none_of(routes.begin(), routes.end(), same)) routes.push_back(std::move(real));
    }
    return routes;
}

// Members are initialized in the order they are declared. So made is taken before the server
// starts, and port is read only after server exists; reordering them would break the uptime bound
// or read an unbuilt server.
class HttpRouterTest : public ::testing::Test {
protected:
    const std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();  // before the server's state
    TestServer server{test_routes()};
    std::uint16_t port = server.port();
};

// nested(3) gives [[[]]]. At a depth of 100000 the text is valid JSON that the cases expect to be
// refused with 400.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const char* kOrigin = "brindlecast://localhost";
const HeaderList kJsonType = {{"Content-Type", "application/json"}};

TEST_F(HttpRouterTest, FrameworkAnswers) {
    struct Case {
        const char* name;
        std::string method, target;
        HeaderList headers;
        std::string body;
        int status;
        std::string reply;  // the whole body, or its start when `prefix`
        bool prefix = false;
        HeaderList expect_headers = {};
    };
    // The key is created in the running server's own home, so that server recognizes it.
    const std::string key = *create_access_key(server.state().home, "friend");
    // The 405 cases show Allow listing every method on the path, with HEAD added wherever GET is.
    // OPTIONS with no allowed origin is handled like any other method: 405 on a known path, 404 on
    // an unknown one. In the query case the later a=2 wins, + decodes to a space, an empty pair is
    // skipped and c without = maps to an empty string.
    const Case cases[] = {
        {"unknown path", "GET", "/api/nope", {}, "", 404, ""},
        {"trailing slash is another path", "GET", "/api/state/", {}, "", 404, ""},
        {"literal segments keep their case", "GET", "/API/health", {}, "", 404, ""},
        {"GET on a POST route", "GET", "/api/upload", {}, "", 405, "", false, {{"allow", "POST"}}},
        {"POST on a GET route names HEAD", "POST", "/api/health", {}, "", 405, "", false, {{"allow", "GET,HEAD"}}},
        {"path with two methods", "PUT", "/api/keys", {}, "", 405, "", false, {{"allow", "GET,HEAD,POST"}}},
        {"OPTIONS without an allowed origin, known path", "OPTIONS", "/api/health", {}, "", 405, "", false,
         {{"allow", "GET,HEAD"}}},
        {"OPTIONS without an allowed origin, unknown path", "OPTIONS", "/nowhere", {}, "", 404, ""},
        {"OPTIONS from another origin", "OPTIONS", "/api/health", {{"Origin", "https://example.com"}}, "", 405, ""},
        {"async handler", "GET", "/later", {}, "", 200, R"({"later":true})"},
        {"plain text is 415 even with valid JSON", "POST", "/api/echo", {{"Content-Type", "text/plain"}}, "{}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"no content type is 415", "POST", "/api/echo", {}, "{}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"charset parameter allowed", "POST", "/api/echo", {{"Content-Type", "Application/JSON; charset=utf-8"}},
         "[1]", 200, R"({"json":[1],"query":{}})"},
        {"+json suffix allowed", "POST", "/api/echo", {{"Content-Type", "application/vnd.bc+json"}}, "null", 200,
         R"({"json":null,"query":{}})"},
        {"bad JSON", "POST", "/api/echo", kJsonType, "{bad", 400, "Failed to parse the request body as JSON: ", true},
        {"empty body is not JSON", "POST", "/api/echo", kJsonType, "", 400,
         "Failed to parse the request body as JSON: ", true},
        {"two JSON values", "POST", "/api/echo", kJsonType, "1 2", 400,
         "Failed to parse the request body as JSON: ", true},
        {"deep JSON", "POST", "/api/echo", kJsonType, nested(100'000), 400,
         "Failed to parse the request body as JSON: ", true},
        {"query decoded as a form", "POST", "/api/echo?a=1&b=x+y%21&a=2&&c&d=[{|}]", kJsonType, "{}", 200,
         R"({"json":{},"query":{"a":"2","b":"x y!","c":"","d":"[{|}]"}})"},
        {"bad percent-escape in the query", "POST", "/api/echo?x=%zz", kJsonType, "{}", 400,
         "Failed to deserialize query string: ", true},
        {"query that is not UTF-8", "POST", "/api/echo?x=%FF", kJsonType, "{}", 400,
         "Failed to deserialize query string: ", true},
        {"query is read before the body", "POST", "/api/echo?x=%zz", {{"Content-Type", "text/plain"}}, "{", 400,
         "Failed to deserialize query string: ", true},
        {"a route without query input ignores it", "GET", "/api/health?x=%zz", {}, "", 200, R"({"app":)", true},
        {"%FF in a path parameter", "POST", "/api/jobs/%FF/cancel", {}, "", 400, "Invalid URL: ", true},
        {"path parameter before query", "POST", "/api/jobs/%FF/cancel?x=%zz", {}, "", 400, "Invalid URL: ", true},
        {"path parameter percent-decoded", "POST", "/api/jobs/a%2Fb%20c/cancel", {}, "", 200, R"({"id":"a/b c"})"},
        {"empty segment is no parameter", "POST", "/api/jobs//cancel", {}, "", 404, ""},
        {"rest parameter keeps its slashes", "GET", "/api/files/2024-05-01/a%20b.mp4", {}, "", 200,
         R"({"rel":"2024-05-01/a b.mp4"})"},
        {"rest parameter needs a segment", "GET", "/api/files/", {}, "", 404, ""},
        {"a route without JSON input ignores the body", "POST", "/api/ready", {}, "not json", 200, R"({"ok":true})"},
        {"body is read before the owner check", "POST", "/api/keys", {{"Content-Type", "application/json"}, {"x-bc-key", key}},
         "nope", 400, "Failed to parse the request body as JSON: ", true},
        {"owner-only route refuses a key holder", "POST", "/api/keys", {{"Content-Type", "application/json"}, {"x-bc-key", key}},
         "{}", 403, R"x({"error":"only on this computer (the owner)"})x"},
        {"route with its own body limit", "POST", "/api/small", kJsonType, "[1,2,3,4,5]", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"a throwing handler is a 500", "GET", "/boom", {}, "", 500, R"({"error":"the server met an unexpected error"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = http_request(port, c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.prefix) { EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body; }
        else EXPECT_EQ(r.body, c.reply);
        for (const auto& [name, value] : c.expect_headers) {
            ASSERT_NE(r.header(name), nullptr) << name;
            EXPECT_EQ(*r.header(name), value);
        }
        // No case here sends an Origin header, so no reply may carry CORS headers.
        EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
        // The first body byte decides the expected type: text that does not start with { must be
        // plain text, and text that does must be JSON.
        if (!r.body.empty() && r.body.front() != '{') { EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8"); }
        if (!r.body.empty() && r.body.front() == '{') { EXPECT_EQ(*r.header("content-type"), "application/json"); }
    }
}

// HEAD runs the GET route and reports the Content-Length that GET's body has, but sends no body.
TEST_F(HttpRouterTest, HeadAnswersLikeGetWithoutBody) {
    HttpReply get = http_request(port, "GET", "/api/health");
    HttpReply head = http_request(port, "HEAD", "/api/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    ASSERT_NE(head.header("content-length"), nullptr);
    EXPECT_EQ(*head.header("content-length"), std::to_string(get.body.size()));
}

TEST_F(HttpRouterTest, Health) {
    // The Host and X-Forwarded-For headers show that health still answers 200 when the caller is
    // not local.
    HttpReply r = http_request(port, "GET", "/api/health", {{"Host", "example.com"}, {"X-Forwarded-For", "1.2.3.4"}});
    ASSERT_EQ(r.status, 200);
    Json info = Json::parse(r.body);
    EXPECT_EQ(info["app"], "brindlecast");
    EXPECT_EQ(info["version"], "0.1.0");
    EXPECT_EQ(info["build"], 10);
    EXPECT_EQ(info["pid"], getpid());
    EXPECT_EQ(info["port"], port);
    // Whole seconds since the state was made: the fixture's setup writes files
    // and flushes them to the disk, which can take over a second on a busy machine.
    const auto most = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - made);
    ASSERT_TRUE(info["uptime"].is_number_unsigned()) << info;
    EXPECT_LE(info["uptime"].get<std::int64_t>(), most.count());
    // Also pins the order of the first keys in the serialized body.
    EXPECT_TRUE(r.body.starts_with(R"({"app":"brindlecast","build":10,"pid":)"));
}

// Allowed origins must match byte for byte. The app scheme and the http and https localhost forms
// pass; another site, a change in letter case, a trailing slash or a non-ASCII byte get no CORS
// headers, though the request itself still succeeds.
TEST_F(HttpRouterTest, Cors) {
    struct Case {
        const char* name;
        std::string method, target, origin;
        int status;
        bool allowed;
    };
    // A preflight answers 204 with an empty body on any path, even one with no route.
    const Case cases[] = {
        {"preflight on a route", "OPTIONS", "/api/health", kOrigin, 204, true},
        {"preflight on any path", "OPTIONS", "/no/such/path", "https://brindlecast.localhost", 204, true},
        {"error reply to an allowed origin", "GET", "/api/state", "http://brindlecast.localhost", 401, true},
        {"404 to an allowed origin", "GET", "/nope", kOrigin, 404, true},
        {"another origin", "GET", "/api/health", "https://example.com", 200, false},
        {"letter case differs", "GET", "/api/health", "BRINDLECAST://localhost", 200, false},
        {"trailing slash", "GET", "/api/health", "brindlecast://localhost/", 200, false},
        {"bytes outside visible ASCII", "GET", "/api/health", "brindlecast://localhost\xe9", 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = http_request(port, c.method, c.target, {{"Origin", c.origin}});
        EXPECT_EQ(r.status, c.status);
        if (!c.allowed) {
            EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
            continue;
        }
        ASSERT_NE(r.header("access-control-allow-origin"), nullptr);
        EXPECT_EQ(*r.header("access-control-allow-origin"), c.origin);
        EXPECT_EQ(*r.header("access-control-allow-headers"), "content-type, x-bc-token, x-bc-key");
        EXPECT_EQ(*r.header("access-control-allow-methods"), "GET, POST, OPTIONS");
        if (c.status == 204) { EXPECT_EQ(r.body, ""); }
        if (c.status == 401) { EXPECT_EQ(r.body, R"({"error":"an access key is needed"})"); }
    }
}

TEST_F(HttpRouterTest, BodyLimit) {
    // A JSON string of exactly the limit runs the handler; one byte more does not.
    std::string body = "\"" + std::string(kBodyLimit - 2, 'a') + "\"";
    HttpReply at = http_request(port, "POST", "/api/size", kJsonType, body);
    EXPECT_EQ(at.status, 200);
    EXPECT_EQ(at.body, fmt::format(R"({{"bytes":{}}})", kBodyLimit - 2));

    // Inserting one letter after the opening quote makes the body kBodyLimit+1 bytes.
    body.insert(1, "a");
    HttpReply over = http_request(port, "POST", "/api/size", kJsonType, body);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

    // Without a length the limit is met while reading.
    std::string chunked = fmt::format(
        "POST /api/size HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
        body.size(), body);
    auto replies = http_exchange(port, chunked);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 413);
}

TEST_F(HttpRouterTest, KeepAliveAcrossIgnoredAndReadBodies) {
    // Three requests are pipelined on one connection. The first route ignores its body, yet that
    // body must still be consumed so the second request is read from the right byte.
    std::string bytes = testing::request_text(port, "POST", "/api/ready", {}, "ignored body") +
                        testing::request_text(port, "POST", "/api/echo", kJsonType, "[1]") +
                        testing::request_text(port, "GET", "/api/health", {}, "");
    auto replies = http_exchange(port, bytes, 3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].body, R"({"ok":true})");
    EXPECT_EQ(replies[1].body, R"({"json":[1],"query":{}})");
    EXPECT_EQ(replies[2].status, 200);
}

TEST_F(HttpRouterTest, ExpectContinue) {
    // The client holds the body back until the server asks for it.
    std::string head = "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n";
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(head));
    // 25 is the exact length of the interim status line plus its blank line, so asio::read returns
    // once all of it has arrived.
    std::string interim(25, '\0');
    asio::read(socket, asio::buffer(interim));
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(socket, asio::buffer(std::string("[7]")));
    std::string answer(512, '\0');
    // A single read_some is taken to hold the whole short reply, and only its end is checked.
    std::size_t n = socket.read_some(asio::buffer(answer));
    EXPECT_TRUE(answer.substr(0, n).ends_with(R"({"json":[7],"query":{}})")) << answer.substr(0, n);
}

TEST_F(HttpRouterTest, CallerIdentity) {
    const std::string token = server.state().token;
    const std::string key = *create_access_key(server.state().home, "friend");
    struct Case {
        const char* name;
        std::string target;
        HeaderList headers;
        bool owner;
        std::string name_of_key;
    };
    // The owner is a caller holding the server's token on a request that counts as local. An
    // X-Forwarded-For header, or a Host in capitals, makes the request non-local, so the token no
    // longer counts. A header, even an empty one, takes precedence over the same value in the
    // query (t for the token, k for the key).
    const Case cases[] = {
        {"token from this computer", "/whoami", {{"x-bc-token", token}}, true, ""},
        {"token in the query", "/whoami?t=" + token, {}, true, ""},
        {"empty token header hides the query", "/whoami?t=" + token, {{"x-bc-token", ""}}, false, ""},
        {"forwarded request is not local", "/whoami", {{"x-bc-token", token}, {"X-Forwarded-For", "10.0.0.1"}}, false, ""},
        {"host in capitals is not local", "/whoami", {{"x-bc-token", token}, {"Host", "LOCALHOST"}}, false, ""},
        {"wrong token, valid key", "/whoami", {{"x-bc-token", token + "0"}, {"x-bc-key", key}}, false, "friend"},
        {"key in the query", "/whoami?k=" + key, {}, false, "friend"},
        {"wrong key is nobody", "/whoami", {{"x-bc-key", key.substr(0, key.size() - 1) + "x"}}, false, ""},
        {"key header wins over the query", "/whoami?k=" + key, {{"x-bc-key", "bc-wrong"}}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = http_request(port, "GET", c.target, c.headers);
        ASSERT_EQ(r.status, 200);
        Json who = Json::parse(r.body);
        EXPECT_EQ(who["owner"], c.owner);
        EXPECT_EQ(who["name"], c.name_of_key);
        // nobody means neither the owner nor a named key holder.
        EXPECT_EQ(who["nobody"], !c.owner && c.name_of_key.empty());
    }
}

TEST(HttpBodies, StreamsFileRangesAndChunks) {
    testing::TempDir dir;
    const auto file = dir.path() / "movie.bin";
    std::string bytes;
    // The file cycles through a to z for 700000 bytes, so the content at any offset is known.
    for (int i = 0; i < 700'000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    testing::write_file(file, bytes);

    std::vector<Route> routes = {
        {Method::Get, "/range", [file](Context&) {
             Response r;
             r.status = 206;
             // Streams 600000 bytes starting at offset 5, with a known length that is sent as
             // Content-Length.
             r.body = *file_range_body(file, 5, 600'000);
             return r;
         }},
        {Method::Get, "/short", [file](Context&) {
             Response r;
             r.body = *file_range_body(file, 0, 700'010);  // the file is 10 bytes shorter
             return r;
         }},
        {Method::Get, "/chunks", [](Context&) {
             // left is shared, so the producer counts down across calls: it yields 3, 2 and 1,
             // then an empty string that ends the stream. With no length given, the reply is
             // chunked.
             auto left = std::make_shared<int>(3);
             Response r;
             r.body = BodyStream{std::nullopt, [left]() -> asio::awaitable<Result<std::string>> {
                                     co_return *left > 0 ? std::to_string((*left)--) : std::string();
                                 }};
             return r;
         }},
        {Method::Get, "/broken", [](Context&) {
             Response r;
             // The promised length of 10 means the header goes out before the producer fails, so
             // the client gets no complete reply and http_request reports status 0.
             r.body = BodyStream{10, []() -> asio::awaitable<Result<std::string>> { co_return fail("gone"); }};
             return r;
         }},
    };
    TestServer server(routes);
    HttpReply range = http_request(server.port(), "GET", "/range");
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(*range.header("content-length"), "600000");
    EXPECT_TRUE(range.body == bytes.substr(5, 600'000));

    HttpReply head = http_request(server.port(), "HEAD", "/range");
    EXPECT_EQ(*head.header("content-length"), "600000");
    EXPECT_EQ(head.body, "");

    HttpReply chunks = http_request(server.port(), "GET", "/chunks");
    EXPECT_EQ(*chunks.header("transfer-encoding"), "chunked");
    EXPECT_EQ(chunks.body, "321");

    // A producer that fails after the status line can only close the connection.
    EXPECT_EQ(http_request(server.port(), "GET", "/broken").status, 0);
    // Each handler call makes a new counter, so a second /chunks again reads 321, which also shows
    // the server kept running after the broken reply.
    EXPECT_EQ(http_request(server.port(), "GET", "/chunks").body, "321");

    // A missing file fails at once, before any response is started.
    EXPECT_FALSE(file_range_body(dir.path() / "missing", 0, 1));
    // A file that ends before its promised length can only close the connection.
    EXPECT_EQ(http_request(server.port(), "GET", "/short").status, 0);

    // Writers that cannot send from the file take the same bytes piece by piece.
    auto pieces = [](BodyStream body) -> asio::awaitable<std::string> {
        std::string all;
        for (;;) {
            Result<std::string> piece = co_await body.next();
            if (!piece || piece->empty()) co_return all;
            all += *piece;
        }
    };
    // The piece-by-piece path yields the same 600000 bytes as sending straight from the file.
    EXPECT_TRUE(testing::run_async(pieces(*file_range_body(file, 5, 600'000))) == bytes.substr(5, 600'000));
    // Starting 10 bytes before the end and asking for 20, the first piece already ends the loop,
    // so no bytes come back at all.
    EXPECT_EQ(testing::run_async(pieces(*file_range_body(file, 699'990, 20))), "");
}

}  // namespace
}  // namespace bc
