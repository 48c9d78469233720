// Who sent a request, decided from the peer address and headers directly:
// a loopback test server cannot have a peer from another computer.

#include <gtest/gtest.h>

#include "home/settings.hpp"
#include "server/app_state.hpp"
#include "server/caller.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

// Builds a peer endpoint from address text. The port is a fixed value that no case varies.
asio::ip::tcp::endpoint peer(const char* address) { return {asio::ip::make_address(address), 50000}; }

// Adds the fields in the given order. An empty list gives headers with no Host at all.
Headers headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Headers h;
    for (auto [n, v] : fields) h.add(n, v);
    return h;
}

TEST(Caller, IsLocalRequest) {
    struct Case {
        const char* peer;
        Headers headers;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", headers({{"Host", "localhost:7542"}}), true},
        {"127.0.0.2", headers({{"Host", "127.0.0.1:7542"}}), true},
        {"::1", headers({{"Host", "[::1]:7542"}}), true},
        {"::1", headers({{"Host", "[::1]"}}), true},
        {"127.0.0.1", headers({{"Host", "localhost:"}}), true},
        {"::ffff:127.0.0.1", headers({{"Host", "localhost"}}), false},
        {"192.168.1.20", headers({{"Host", "localhost:7542"}}), false},
        {"127.0.0.1", headers({{"Host", "LOCALHOST:7542"}}), false},
        {"127.0.0.1", headers({{"Host", "myhost"}}), false},
        {"127.0.0.1", headers({{"Host", "localhost:75x2"}}), false},
        {"127.0.0.1", headers({}), false},
        {"127.0.0.1", headers({{"Host", "localhost"}, {"X-Forwarded-For", "1.2.3.4"}}), false},
        {"127.0.0.1", headers({{"Host", "localhost"}, {"CF-Connecting-IP", "1.2.3.4"}}), false},
        {"127.0.0.1", headers({{"Host", "localhost"}, {"Forwarded", ""}}), false},
    };
    for (const Case& c : cases) {
        // The Host value only labels the trace. is_local_request gets the whole headers.
        const std::string* host = c.headers.find("host");
        SCOPED_TRACE(std::string(c.peer) + " " + (host ? *host : "(no host)"));
        EXPECT_EQ(is_local_request(peer(c.peer), c.headers), c.local);
    }
}

class AuthenticateTest : public ::testing::Test {
protected:
    void SetUp() override {
        state.home = home.path();
        // A 64-character token; the cases below send it whole or one byte short.
        state.token = std::string(64, 'a');
        // The keys cover a name that is not text, one key under two names, an empty name, the name
        // "owner" and an element that is not an object, each met by a case below.
        Json settings = {{"keys", Json::array({
                              {{"name", 5}, {"key", "bc-nameless"}},
                              {{"name", "first"}, {"key", "bc-shared"}},
                              {{"name", "second"}, {"key", "bc-shared"}},
                              {{"name", ""}, {"key", "bc-empty-name"}},
                              {{"name", "owner"}, {"key", "bc-named-owner"}},
                              "not an object",
                          })}};
        // ASSERT ends the test here if the settings could not be written.
        ASSERT_TRUE(testing::replace_settings(home.path(), settings));
    }
    testing::TempDir home;
    AppState state;
};

TEST_F(AuthenticateTest, TokenAndKeys) {
    const std::string token = state.token;
    const Headers local = headers({{"Host", "localhost:7542"}});
    struct Case {
        const char* name;
        const char* from;
        Headers headers;
        Query query;
        Caller::Kind kind;
        std::string key_name;
    };
    auto with = [](Headers h, const char* name, std::string value) {
        h.add(name, std::move(value));
        return h;
    };
    // In the table, the token makes the caller Owner only from a local request, while a key works
    // from another computer too. A key takes the first name it is listed under. A name that is not
    // text, or the name "owner", gives Nobody. A header value with bytes outside visible text is
    // passed over for the query.
    const Case cases[] = {
        {"token from here", "127.0.0.1", with(local, "x-bc-token", token), {}, Caller::Kind::Owner, ""},
        {"token from another computer", "192.168.1.20", with(local, "x-bc-token", token), {}, Caller::Kind::Nobody, ""},
        {"token from another computer with a key", "192.168.1.20",
         with(with(local, "x-bc-token", token), "x-bc-key", "bc-shared"), {}, Caller::Kind::Key, "first"},
        {"token one byte short", "127.0.0.1", with(local, "x-bc-token", token.substr(1)), {}, Caller::Kind::Nobody, ""},
        {"token in the query", "127.0.0.1", local, {{"t", token}}, Caller::Kind::Owner, ""},
        {"same key twice: the first names", "127.0.0.1", local, {{"k", "bc-shared"}}, Caller::Kind::Key, "first"},
        {"a key whose name is not text", "127.0.0.1", local, {{"k", "bc-nameless"}}, Caller::Kind::Nobody, ""},
        {"an empty name is a name", "127.0.0.1", local, {{"k", "bc-empty-name"}}, Caller::Kind::Key, ""},
        {"a key named owner opens nothing", "127.0.0.1", local, {{"k", "bc-named-owner"}}, Caller::Kind::Nobody, ""},
        {"key differs in the last character", "127.0.0.1", with(local, "x-bc-key", "bc-sharee"), {},
         Caller::Kind::Nobody, ""},
        {"key one character shorter", "127.0.0.1", with(local, "x-bc-key", "bc-share"), {}, Caller::Kind::Nobody, ""},
        {"a header with bytes outside visible text falls back to the query", "127.0.0.1",
         with(local, "x-bc-key", "bc-\x80"), {{"k", "bc-shared"}}, Caller::Kind::Key, "first"},
        {"nothing", "127.0.0.1", local, {}, Caller::Kind::Nobody, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The query is the fallback for both: "t" for the token and "k" for the key.
        Caller who = authenticate_request(state, peer(c.from), c.headers, c.query);
        EXPECT_EQ(who.kind, c.kind);
        EXPECT_EQ(who.name, c.key_name);
    }
}

TEST_F(AuthenticateTest, RefusalsAndViewer) {
    // A default Caller is Nobody, as the 401 from refuse_nobody below shows.
    Caller owner{Caller::Kind::Owner, ""}, key{Caller::Kind::Key, "friend"}, nobody;
    EXPECT_TRUE(owner.viewer().sees_all());
    EXPECT_EQ(owner.viewer().name(), "owner");
    EXPECT_FALSE(key.viewer().sees_all());
    EXPECT_EQ(key.viewer().name(), "friend");
    EXPECT_FALSE(refuse_unless_owner(owner));
    // Gives nothing for the owner and a response otherwise: 403 for a key holder, and for nobody
    // the JSON error body checked below.
    EXPECT_EQ(refuse_unless_owner(key)->status, 403u);
    EXPECT_EQ(std::get<std::string>(refuse_unless_owner(nobody)->body),
              R"x({"error":"only on this computer (the owner)"})x");
    EXPECT_FALSE(refuse_nobody(key));
    // Lets a key holder through and answers 401 to a caller with neither token nor key.
    EXPECT_EQ(refuse_nobody(nobody)->status, 401u);
}

}  // namespace
}  // namespace bc
