// The owner's access-key routes over real HTTP.

#include <gtest/gtest.h>

#include "home/settings.hpp"
#include "http_client.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

using testing::HeaderList;
using testing::http_request;
using testing::TestServer;
using testing::write_file;

// Each test gets a fresh server built from app_routes. owner() sends the server's own token in
// x-bc-token, adding the JSON content type only when there is a body. state_status_with_key asks
// for /api/state with x-bc-key, so 200 or 401 shows whether a key still works.
class KeyRoutes : public ::testing::Test {
protected:
    testing::HttpReply owner(const std::string& method, const std::string& target, const std::string& body = "") {
        HeaderList headers = {{"x-bc-token", server.state().token}};
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return http_request(server.port(), method, target, headers, body);
    }
    int state_status_with_key(const std::string& key) {
        return http_request(server.port(), "GET", "/api/state", {{"x-bc-key", key}}).status;
    }
    Json keys() { return Json::parse(owner("GET", "/api/keys").body); }
    const std::filesystem::path& home() { return server.state().home; }

    TestServer server{app_routes()};
};

TEST_F(KeyRoutes, NameRule) {
    // Every refusal gives 400 with this exact body, whatever the reason.
    const std::string bad = R"({"error":"a key name is 1-40 letters, digits, - or _"})";
    struct Case { Json body; int status; };
    // 40 characters pass and 41 fail. A space, a leading space, a slash and a non-ASCII letter
    // fail, as do a name that is not a string and a body that is not an object.
    const Case cases[] = {
        {Json{{"name", ""}}, 400},
        {Json{{"name", std::string(40, 'a')}}, 200},
        {Json{{"name", std::string(41, 'a')}}, 400},
        {Json{{"name", "two words"}}, 400},
        {Json{{"name", " padded"}}, 400},
        {Json{{"name", "a/b"}}, 400},
        {Json{{"name", "caf\u00e9"}}, 400},
        {Json{{"name", 7}}, 400},
        {Json::array({"x"}), 400},
        {Json{{"name", "Phone-2_b"}}, 200},
    };
    for (const Case& c : cases) {
        auto reply = owner("POST", "/api/keys", c.body.dump());
        EXPECT_EQ(reply.status, c.status) << c.body.dump() << " " << reply.body;
        if (c.status == 400) { EXPECT_EQ(reply.body, bad) << c.body.dump(); }
        // An accepted reply echoes the name and gives a key that starts with "bc-" and has 35
        // characters.
        if (c.status == 200) {
            Json made = Json::parse(reply.body);
            EXPECT_EQ(made["name"], c.body["name"]);
            EXPECT_TRUE(made["key"].get<std::string>().starts_with("bc-"));
            EXPECT_EQ(made["key"].get<std::string>().size(), 35u);
        }
    }
    // Only the two accepted names are stored, in the order they were made.
    ASSERT_EQ(keys().size(), 2u);
    EXPECT_EQ(keys()[0]["name"], std::string(40, 'a'));
    EXPECT_EQ(keys()[1]["name"], "Phone-2_b");
}

TEST_F(KeyRoutes, SameNameReplacesTheKey) {
    // "tablet" is made first and "other" second.
    const std::string first = Json::parse(owner("POST", "/api/keys", R"({"name":"tablet"})").body)["key"];
    owner("POST", "/api/keys", R"({"name":"other"})");
    // The first key works before the name is reused.
    EXPECT_EQ(state_status_with_key(first), 200);
    const std::string second = Json::parse(owner("POST", "/api/keys", R"({"name":"tablet"})").body)["key"];
    EXPECT_NE(first, second);
    // Making "tablet" again stops its old key from working.
    EXPECT_EQ(state_status_with_key(first), 401);
    EXPECT_EQ(state_status_with_key(second), 200);

    Json list = keys();
    ASSERT_EQ(list.size(), 2u);
    // The replaced entry now comes after "other", so the old entry is dropped and the new one
    // added at the end.
    EXPECT_EQ(list[0]["name"], "other");
    // Unlike the command line, the route lists the key itself, with its created time and name.
    EXPECT_EQ(list[1], (Json{{"created", list[1]["created"]}, {"key", second}, {"name", "tablet"}}));
}

TEST_F(KeyRoutes, Remove) {
    // No `keys` yet: the list is [] and a removal writes [].
    EXPECT_EQ(keys(), Json::array());
    EXPECT_EQ(owner("POST", "/api/keys/nobody/remove").body, R"({"ok":true})");
    EXPECT_EQ(load_settings(home())["keys"], Json::array());

    const std::string key = Json::parse(owner("POST", "/api/keys", R"({"name":"a"})").body)["key"];
    owner("POST", "/api/keys", R"({"name":"b"})");
    // An encoded "/" is one segment, decoded: no key has that name.
    EXPECT_EQ(owner("POST", "/api/keys/a%2Fb/remove").status, 200);
    EXPECT_EQ(owner("POST", "/api/keys/A/remove").status, 200);
    EXPECT_EQ(keys().size(), 2u);
    EXPECT_EQ(owner("POST", "/api/keys/a/remove").body, R"({"ok":true})");
    EXPECT_EQ(keys().size(), 1u);
    // Once "a" is removed, its key is refused.
    EXPECT_EQ(state_status_with_key(key), 401);
}

TEST_F(KeyRoutes, ListShowsEntriesAsStored) {
    // Entries are shown as stored, non-objects included, with object members in sorted order.
    write_file(home() / "settings.json", R"({"keys": [{"name": "x", "key": "bc-1", "created": "t"}, 5, "odd"]})");
    EXPECT_EQ(keys(), Json::parse(R"([{"created": "t", "key": "bc-1", "name": "x"}, 5, "odd"])"));
    // A `keys` value that is not an array lists as empty.
    write_file(home() / "settings.json", R"({"keys": {"name": "x"}})");
    EXPECT_EQ(keys(), Json::array());
}

// Key holders and callers without credentials never reach the owner's key, site and publish routes.
TEST_F(KeyRoutes, OnlyTheOwner) {
    // Each owner-only route is tried three ways: with a key in the header, with the owner token
    // plus a forwarded-client header, and with the key in the query string.
    const std::string key = Json::parse(owner("POST", "/api/keys", R"({"name":"guest"})").body)["key"];
    struct Case { const char* method; const char* target; const char* body; };
    const Case cases[] = {
        {"GET", "/api/keys", ""},
        {"POST", "/api/keys", R"({"name":"mine"})"},
        {"POST", "/api/keys/guest/remove", ""},
        {"POST", "/api/site/send-code", R"({"email":"a@b.c"})"},
        {"POST", "/api/site/verify-code", R"({"email":"a@b.c","code":"1"})"},
        {"POST", "/api/site/sign-out", ""},
        {"POST", "/api/site/publish", R"({"file":"a/b.png","title":""})"},
    };
    const std::string settings_before = testing::read_file(home() / "settings.json");
    const HeaderList as_key = {{"x-bc-key", key}, {"Content-Type", "application/json"}};
    const HeaderList with_key_in_query = {{"Content-Type", "application/json"}};
    // The owner token from a request that came through the tunnel counts for nothing.
    const HeaderList forwarded = {{"x-bc-token", server.state().token},
                                  {"cf-connecting-ip", "203.0.113.9"},
                                  {"Content-Type", "application/json"}};
    for (const Case& c : cases) {
        for (const HeaderList* headers : {&as_key, &forwarded}) {
            auto reply = http_request(server.port(), c.method, c.target, *headers, c.body);
            EXPECT_EQ(reply.status, 403) << c.target;
            // Both header cases get 403 with the same fixed body.
            EXPECT_EQ(reply.body, R"j({"error":"only on this computer (the owner)"})j") << c.target;
        }
        auto reply = http_request(server.port(), c.method, std::string(c.target) + "?k=" + key, with_key_in_query, c.body);
        // With the key in the query only the status is checked.
        EXPECT_EQ(reply.status, 403) << c.target;
    }
    // None of the refused attempts changed settings.json, not even the POST that would have made a
    // key.
    EXPECT_EQ(testing::read_file(home() / "settings.json"), settings_before);
}

}  // namespace
}  // namespace bc
