/*
 * Tests the site client's parts one at a time. These are picking the base address from
 * BRINDLECAST_SITE, reading the token from settings, judging an HTTP response into JSON or an
 * error message, and site_request, which posts JSON to a local StandInSite. Each case sets the
 * variable through ScopedEnv, and the request tests run inside a WithoutProxies scope.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "site/site_client.hpp"
#include "stand_in_server.hpp"
#include "stand_in_site.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::closed_port;
using testing::ScopedEnv;
using testing::SiteAnswer;
using testing::SiteRequestSeen;
using testing::StandInSite;
using testing::TempDir;
using testing::write_file;

TEST(SiteBaseUrl, OnlyHttpsOrThisComputer) {
    const std::string site = "https://brindlecast.app";
    struct Case { const char* value; std::string base; };
    const Case cases[] = {
        {nullptr, site},
        {"", site},
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
        {"https://example.test/", "https://example.test/"},
        {" https://example.test", site},
        {"http://localhost:8123", site},
        {"http://127.0.0.1", site},
        {"http://127.0.0.1.evil.test:80", site},
        {"HTTPS://example.test", site},
        {"https://\xff", site},
    };
    for (const Case& c : cases) {
        ScopedEnv env("BRINDLECAST_SITE", c.value);
        EXPECT_EQ(site_base_url(), c.base) << (c.value ? c.value : "(unset)");
    }
}

// Only a string token inside a site object counts. An empty string is still a token, distinct from
// none.
TEST(SiteToken, TextOnly) {
    TempDir home;
    struct Case { const char* settings; std::optional<std::string> token; };
    const Case cases[] = {
        {"{}", std::nullopt},
        {R"({"site": {"token": "t1", "email": "a@b"}})", "t1"},
        {R"({"site": {"token": ""}})", ""},
        {R"({"site": {"token": 5}})", std::nullopt},
        {R"({"site": "t1"})", std::nullopt},
    };
    for (const Case& c : cases) {
        write_file(home.path() / "settings.json", c.settings);
        EXPECT_EQ(site_token(home.path()), c.token) << c.settings;
    }
}

// 200 and 201 accept any body, and unparsable or empty text becomes null. A string error member
// becomes the error even on 200 or 500, while a null error does not count. A non-string error, or
// a 199, 302 or 404 without a string error, gives the generic refusal.
TEST(ReadSiteAnswer, Judging) {
    const std::string refused = "brindlecast.app refused";
    struct Case { int status; std::string body; std::optional<Json> value; std::string error; };
    const Case cases[] = {
        {200, R"({"token": "t"})", Json{{"token", "t"}}, ""},
        {201, R"({"error": null, "a": 1})", Json{{"error", nullptr}, {"a", 1}}, ""},
        {200, "[1]", Json::array({1}), ""},
        {200, "not JSON", Json(nullptr), ""},
        {200, "", Json(nullptr), ""},
        {200, R"({"error": "no such code"})", std::nullopt, "no such code"},
        {200, R"({"error": false})", std::nullopt, refused},
        {200, R"({"error": {"text": "x"}})", std::nullopt, refused},
        {404, "<html>not found</html>", std::nullopt, refused},
        {500, R"({"error": "down for repairs"})", std::nullopt, "down for repairs"},
        {302, R"({"a": 1})", std::nullopt, refused},
        {199, "{}", std::nullopt, refused},
    };
    for (const Case& c : cases) {
        net::Response r;
        r.status = c.status;
        r.body = c.body;
        auto judged = read_site_answer(r);
        if (c.value) {
            ASSERT_TRUE(judged) << c.status << " " << c.body;
            EXPECT_EQ(*judged, *c.value);
        } else {
            ASSERT_FALSE(judged) << c.status << " " << c.body;
            EXPECT_EQ(judged.error(), c.error);
        }
    }
}

// A 302 is judged like any other non-success answer: its error member if there is one, else the
// generic refusal. A token becomes a Bearer header, and with no token no authorization header is
// sent.
TEST(SiteRequest, PostsJsonWithTokenAndFollowsNoRedirect) {
    testing::WithoutProxies direct;
    StandInSite site([](const SiteRequestSeen& s) -> SiteAnswer {
        if (s.target == "/api/moved") return {302, R"({"error": "moved away"})", {{"Location", "/api/ok"}}};
        if (s.target == "/api/gone") return {302, "", {{"Location", "/api/ok"}}};
        return {200, R"({"id": "link-1"})"};
    });
    ScopedEnv env("BRINDLECAST_SITE", site.base().c_str());

    auto answer = site_request("/api/ok", Json{{"email", "a@b.test"}}, std::string("tok"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (Json{{"id", "link-1"}}));
    auto anonymous = site_request("/api/ok", Json::object(), std::nullopt);
    ASSERT_TRUE(anonymous);

    auto moved = site_request("/api/moved", Json::object(), std::nullopt);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "moved away");
    auto gone = site_request("/api/gone", Json::object(), std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "brindlecast.app refused");

    const auto seen = site.seen();
    ASSERT_EQ(seen.size(), 4u);  // neither redirect was followed
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/ok");
    EXPECT_EQ(parse_json(seen[0].body).value(), (Json{{"email", "a@b.test"}}));
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tok");
    // Every request carries a fixed user-agent naming the client version.
    EXPECT_EQ(seen[0].headers.at("user-agent"), "brindlecast/0.1.0");
    EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
}

// A closed port makes the error start with the host and a connection hint, with the underlying
// reason inside the closing parentheses.
TEST(SiteRequest, UnreachableSite) {
    testing::WithoutProxies direct;
    ScopedEnv env("BRINDLECAST_SITE", fmt::format("http://127.0.0.1:{}", closed_port()).c_str());
    auto answer = site_request("/api/auth/send-code", Json::object(), std::nullopt);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("cannot reach 127.0.0.1: no internet connection or a proxy in the way? ("))
        << answer.error();
    EXPECT_TRUE(answer.error().ends_with(")"));
}

}  // namespace
}  // namespace bc
