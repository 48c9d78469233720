// The site account and publishing over real HTTP, against a stand-in site on 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "home/settings.hpp"
#include "http_client.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "site/account.hpp"
#include "stand_in_site.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::HeaderList;
using testing::http_request;
using testing::read_file;
using testing::ScopedEnv;
using testing::SiteAnswer;
using testing::SiteRequestSeen;
using testing::StandInSite;
using testing::TestServer;
using testing::write_file;

// The token the site hands back on sign-in. Tests search the state answer and the log for it to
// check it appears nowhere but settings.json.
constexpr const char* kSecret = "site-token-9f8e7d";

// Runs the app's routes on a TestServer whose site address, through BRINDLECAST_SITE, is a local
// StandInSite. Members are built in declaration order, so answers and its mutex exist before the
// site can call the handler, and the variable is set before the server starts.
class SiteAccount : public ::testing::Test {
protected:
    // By the time this body runs, server is already built, so home() is valid. The logs directory
    // is made so tests can read the log file.
    SiteAccount() { fs::create_directories(home() / "logs"); }

    // Sends an authenticated request with the server's token in x-bc-token, adding a JSON content
    // type only when there is a body.
    testing::HttpReply post(const std::string& target, const std::string& body = "") {
        HeaderList headers = {{"x-bc-token", server.state().token}};
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return http_request(server.port(), "POST", target, headers, body);
    }
    std::string state_text() {
        return http_request(server.port(), "GET", "/api/state", {{"x-bc-token", server.state().token}}).body;
    }
    const fs::path& home() { return server.state().home; }

    // What the stand-in site answers next, by path.
    std::map<std::string, SiteAnswer> answers;
    std::mutex answers_mutex;
    // The handler reads answers under answers_mutex while tests change it. It drops any query
    // string, so /api/content?title=... finds the /api/content entry, and any path with no entry
    // gets 404.
    StandInSite site{[this](const SiteRequestSeen& seen) {
        std::lock_guard lock(answers_mutex);
        const std::string path = seen.target.substr(0, seen.target.find('?'));
        auto it = answers.find(path);
        return it == answers.end() ? SiteAnswer{404, R"({"error":"no such route"})", {}} : it->second;
    }};
    ScopedEnv site_env{"BRINDLECAST_SITE", site.base().c_str()};
    TestServer server{app_routes()};
};

TEST_F(SiteAccount, SignInAndOut) {
    // send-code ignores the body of a 200 answer, so even text that is not JSON yields ok.
    answers["/api/auth/send-code"] = {200, "not JSON", {}};
    answers["/api/auth/verify-code"] = {200, fmt::format(R"({{"token":"{}","email":"Ann@Example.org"}})", kSecret), {}};

    // The email is trimmed of blanks and newlines before it is sent. The site's own spelling of
    // the email is what the app stores and shows.
    EXPECT_EQ(post("/api/site/send-code", R"({"email":"  ann@example.org\n"})").body, R"({"ok":true})");
    auto verified = post("/api/site/verify-code", R"({"email":" ann@example.org ","code":" 123456 "})");
    EXPECT_EQ(verified.status, 200);
    EXPECT_EQ(Json::parse(verified.body), (Json{{"email", "Ann@Example.org"}, {"published", Json::object()}}));

    auto seen = site.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/auth/send-code");
    // send-code asks with purpose SIGN_IN and no authorization header. verify-code also trims the
    // code and adds app: true.
    EXPECT_EQ(Json::parse(seen[0].body), (Json{{"email", "ann@example.org"}, {"purpose", "SIGN_IN"}}));
    EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
    EXPECT_EQ(seen[1].target, "/api/auth/verify-code");
    EXPECT_EQ(Json::parse(seen[1].body), (Json{{"app", true}, {"code", "123456"}, {"email", "ann@example.org"}}));
    EXPECT_EQ(seen[1].headers.at("content-type"), "application/json");

    // The token is kept in the private settings file and nowhere else.
    EXPECT_EQ(load_settings(home())["site"]["token"], kSecret);
    // The settings file holding the token is private to its owner, mode 0600.
    struct stat st {};
    ASSERT_EQ(::stat((home() / "settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string state = state_text();
    EXPECT_EQ(Json::parse(state)["site"], (Json{{"email", "Ann@Example.org"}, {"published", Json::object()}}));
    EXPECT_EQ(state.find(kSecret), std::string::npos);
    const std::string log = read_file(home() / "logs" / "brindlecast.log");
    EXPECT_NE(log.find("brindlecast.app: signed in as Ann@Example.org"), std::string::npos);
    EXPECT_EQ(log.find(kSecret), std::string::npos);

    // Signing out removes the whole site member, and the state then shows null email and
    // published.
    EXPECT_EQ(post("/api/site/sign-out").body, R"({"ok":true})");
    EXPECT_FALSE(load_settings(home()).contains("site"));
    EXPECT_EQ(Json::parse(state_text())["site"], (Json{{"email", nullptr}, {"published", nullptr}}));
    // Signed out already: still saved and answered.
    EXPECT_EQ(post("/api/site/sign-out").body, R"({"ok":true})");
}

// Verifying replaces email and token and keeps published. It drops other site members such as
// extra, while port outside site stays. With no email in the answer, the trimmed typed email is
// stored.
TEST_F(SiteAccount, VerifyKeepsPublishedAndOtherSettings) {
    write_file(home() / "settings.json",
               R"({"port": 9, "site": {"email": "old@x", "token": "old", "extra": 1, "published": {"a/b.png": "https://s/1"}}})");
    answers["/api/auth/verify-code"] = {200, R"({"token":"new"})", {}};
    auto verified = post("/api/site/verify-code", R"({"email":" typed@x ","code":"1"})");
    EXPECT_EQ(Json::parse(verified.body), (Json{{"email", "typed@x"}, {"published", {{"a/b.png", "https://s/1"}}}}));
    EXPECT_EQ(load_settings(home()),
              Json::parse(R"({"port": 9, "site": {"email": "typed@x", "token": "new", "published": {"a/b.png": "https://s/1"}}})"));

    // A published value that is not an object is answered as an empty object.
    write_file(home() / "settings.json", R"({"site": {"published": "broken"}})");
    EXPECT_EQ(Json::parse(post("/api/site/verify-code", R"({"email":"e","code":"1"})").body)["published"], Json::object());
}

// Each failed verify gives status 400 with one error member. The cases are a missing or non-string
// token, the site's own error text, and the generic refusal for an error page or a redirect, which
// is not followed.
TEST_F(SiteAccount, SiteFailuresAre400AndChangeNothing) {
    write_file(home() / "settings.json", R"({"port": 9})");
    const std::string before = read_file(home() / "settings.json");
    struct Case { SiteAnswer answer; std::string error; };
    const Case cases[] = {
        {{200, R"({"email":"e"})", {}}, "brindlecast.app did not send a token"},
        {{200, R"({"token": 5})", {}}, "brindlecast.app did not send a token"},
        {{400, R"({"error":"wrong code"})", {}}, "wrong code"},
        {{500, "<html>", {}}, "brindlecast.app refused"},
        {{302, R"({"token":"t"})", {{"Location", "http://127.0.0.1:1/"}}}, "brindlecast.app refused"},
    };
    for (const Case& c : cases) {
        answers["/api/auth/verify-code"] = c.answer;
        auto reply = post("/api/site/verify-code", R"({"email":"e","code":"1"})");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(Json::parse(reply.body), (Json{{"error", c.error}})) << c.answer.body;
    }
    // A send-code refusal passes on the site's message. None of the failures above touched
    // settings.json.
    answers["/api/auth/send-code"] = {429, R"({"error":"slow down"})", {}};
    EXPECT_EQ(post("/api/site/send-code", R"({"email":""})").body, R"({"error":"slow down"})");
    EXPECT_EQ(read_file(home() / "settings.json"), before);

    // With nothing listening at the site address, the error starts with the host and a hint about
    // the connection.
    ScopedEnv dead("BRINDLECAST_SITE", fmt::format("http://127.0.0.1:{}", testing::closed_port()).c_str());
    auto reply = post("/api/site/send-code", R"({"email":"e"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(Json::parse(reply.body)["error"].get<std::string>().starts_with(
        "cannot reach 127.0.0.1: no internet connection or a proxy in the way? ("))
        << reply.body;
}

TEST_F(SiteAccount, HostedGpuServer) {
    // With no token in settings, the lookup fails before any request, which the empty seen list
    // confirms.
    const std::string signed_out = "Sign in to brindlecast.app first (My Content \u2192 brindlecast.app), then press API again.";
    EXPECT_EQ(site_gpu_server(home()).error(), signed_out);
    EXPECT_TRUE(site.seen().empty());

    // From here a token is present, so each case below reaches /api/gpu.
    write_file(home() / "settings.json", R"({"site": {"token": ""}})");
    struct Case { SiteAnswer answer; std::string url, key, error; };
    // The url is returned untrimmed. Failures: a missing key; running that is not literally true,
    // where message wins over the generic not-running text; an answer that is not an object; and a
    // 401, which passes its error through.
    const Case cases[] = {
        {{200, R"({"running":true,"url":" https://g.example/ ","key":"bc-k"})", {}}, " https://g.example/ ", "bc-k", ""},
        {{200, R"({"running":true,"url":"https://g.example"})", {}}, "", "", "brindlecast.app sent no GPU server"},
        {{200, R"({"running":"true","url":"u","key":"k","message":"starting up"})", {}}, "", "", "starting up"},
        {{200, R"({"running":false})", {}}, "", "", "The GPU server (RunPod) is not running."},
        {{200, "[]", {}}, "", "", "The GPU server (RunPod) is not running."},
        {{401, R"({"error":"token expired"})", {}}, "", "", "token expired"},
    };
    for (const Case& c : cases) {
        answers["/api/gpu"] = c.answer;
        auto gpu = site_gpu_server(home());
        if (c.error.empty()) {
            ASSERT_TRUE(gpu) << gpu.error();
            EXPECT_EQ(gpu->url, c.url);
            EXPECT_EQ(gpu->key, c.key);
        } else {
            ASSERT_FALSE(gpu) << c.answer.body;
            EXPECT_EQ(gpu.error(), c.error);
        }
    }
    auto seen = site.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/gpu");
    // An empty token still counts as signed in ("Bearer ", its last blank dropped by the parser here).
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer");
}

// Adds an outputs folder outside the home and a signed-in settings file that points at it and
// holds one earlier published entry. It also sets a successful default answer for /api/content.
class Publishing : public SiteAccount {
protected:
    void SetUp() override {
        fs::create_directories(outputs / "2026-01-02");
        write_file(home() / "settings.json",
                   Json{{"outputs", outputs.string()},
                        {"site", {{"token", kSecret}, {"email", "e"}, {"published", {{"old/x.mp4", "https://s/old"}}}}}}
                       .dump());
        answers["/api/content"] = {200, R"({"url":"https://s/new"})", {}};
    }
    testing::HttpReply publish(const Json& body) { return post("/api/site/publish", body.dump()); }
    // Every refusal is expected with status 502. The error member is returned for comparison.
    std::string error_of(const Json& body) {
        auto reply = publish(body);
        EXPECT_EQ(reply.status, 502) << body.dump();
        return Json::parse(reply.body).value("error", "");
    }

    testing::TempDir outside;
    fs::path outputs = outside.path() / "outputs";
};

TEST_F(Publishing, SendsTheFileAndRecordsTheAddress) {
    // The explicit length of 16 keeps the NUL byte, so content with NUL and 0xFF must reach the
    // site unchanged.
    std::string bytes("\x89PNG\r\n\x1a\n\0\xff bytes", 16);
    write_file(outputs / "2026-01-02" / "cat.png", bytes);
    const std::string title = "A cat " + std::string(250, 'z');
    auto reply = publish({{"file", "2026-01-02/cat.png"}, {"title", "\u00e9 " + title}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"url":"https://s/new"})");

    auto seen = site.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    // 200 characters: "é", a blank and 198 of the rest, blanks as "+".
    EXPECT_EQ(seen[0].target, "/api/content?title=%C3%A9+A+cat+" + std::string(192, 'z'));
    // The upload is a PUT carrying the token as a bearer and a content type taken from the
    // extension.
    EXPECT_EQ(seen[0].headers.at("authorization"), std::string("Bearer ") + kSecret);
    EXPECT_EQ(seen[0].headers.at("content-type"), "image/png");
    EXPECT_EQ(seen[0].body, bytes);

    // The new address is added beside the earlier entry under the file's relative path, and the
    // log names both.
    EXPECT_EQ(load_settings(home())["site"]["published"],
              (Json{{"old/x.mp4", "https://s/old"}, {"2026-01-02/cat.png", "https://s/new"}}));
    EXPECT_NE(read_file(home() / "logs" / "brindlecast.log").find("published 2026-01-02/cat.png: https://s/new"),
              std::string::npos);

    // Again: the new address replaces the old one; an empty title is still sent.
    write_file(outputs / "2026-01-02" / "walk.mp4", "movie");
    answers["/api/content"] = {200, R"({"url":"https://s/again"})", {}};
    EXPECT_EQ(publish({{"file", "2026-01-02/walk.mp4"}}).status, 200);
    answers["/api/content"] = {200, R"({"url":"https://s/newer"})", {}};
    // A non-string title counts as no title. Afterwards published holds old/x.mp4, cat.png and
    // walk.mp4: three entries.
    EXPECT_EQ(publish({{"file", "2026-01-02/cat.png"}, {"title", 5}}).status, 200);
    seen = site.seen();
    EXPECT_EQ(seen[1].target, "/api/content?title=");
    EXPECT_EQ(seen[1].headers.at("content-type"), "video/mp4");
    EXPECT_EQ(load_settings(home())["site"]["published"]["2026-01-02/cat.png"], "https://s/newer");
    EXPECT_EQ(load_settings(home())["site"]["published"].size(), 3u);
}

// Empty, absolute, climbing, doubled-slash, trailing-slash, backslash, symbolic-link, directory
// and missing paths all give "no such file". The extension check is case-sensitive and comes first
// for cat.gif and png, so cat.PNG fails though it exists.
TEST_F(Publishing, Refusals) {
    write_file(outputs / "2026-01-02" / "cat.png", "png");
    write_file(outputs / "2026-01-02" / "cat.PNG", "png");
    write_file(outside.path() / "secret.png", "not yours");
    fs::create_symlink(outside.path() / "secret.png", outputs / "2026-01-02" / "link.png");
    fs::create_directories(outputs / "2026-01-02" / "dir.png");
    struct Case { const char* file; const char* error; };
    const Case cases[] = {
        {"", "no such file"},
        {"../secret.png", "no such file"},
        {"2026-01-02//cat.png", "no such file"},
        {"/2026-01-02/cat.png", "no such file"},
        {"2026-01-02/cat.png/", "no such file"},
        {"2026-01-02\\..\\..\\secret.png", "no such file"},
        {"2026-01-02/link.png", "no such file"},
        {"2026-01-02/dir.png", "no such file"},
        {"2026-01-02/missing.mp4", "no such file"},
        {"2026-01-02/cat.PNG", "only pictures and movies can be published"},
        {"2026-01-02/cat.gif", "only pictures and movies can be published"},
        {"png", "only pictures and movies can be published"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of({{"file", c.file}, {"title", "t"}}), c.error) << c.file;
    // A NUL would cut the path where the system reads it; no control character passes.
    for (const std::string file : {std::string("2026-01-02/cat.png\0.mp4", 23), std::string("2026-01-02/cat\n.png"),
                                   std::string("2026-01-02/\x7f.png")})
        EXPECT_EQ(error_of({{"file", file}}), "the path has a control character in it") << file;
    // None of the refusals reached the site.
    EXPECT_TRUE(site.seen().empty());
    // Single-dot pieces pass, and the address is recorded under the library's spelling, where the card finds it.
    EXPECT_EQ(publish({{"file", "./2026-01-02/./cat.png"}}).status, 200);
    EXPECT_EQ(load_settings(home())["site"]["published"],
              (Json{{"old/x.mp4", "https://s/old"}, {"2026-01-02/cat.png", "https://s/new"}}));

    struct Answer { SiteAnswer answer; const char* error; };
    // A url that is not a string, or is a javascript: address, is refused. An error member wins
    // even beside a url in a 200 answer, and a site error passes its text through. Published must
    // stay as it was.
    const Answer answers_table[] = {
        {{200, R"({"url": 5})", {}}, "brindlecast.app did not send the address"},
        {{200, R"j({"url": "javascript:alert(1)"})j", {}}, "brindlecast.app did not send the address"},
        {{413, R"({"error": "too large for your plan"})", {}}, "too large for your plan"},
        {{200, R"({"error": "quota", "url": "https://s/x"})", {}}, "quota"},
    };
    const Json published = load_settings(home())["site"]["published"];
    for (const Answer& a : answers_table) {
        answers["/api/content"] = a.answer;
        EXPECT_EQ(error_of({{"file", "2026-01-02/cat.png"}}), a.error) << a.answer.body;
    }
    EXPECT_EQ(load_settings(home())["site"]["published"], published);

    // Signed out: that comes first, whatever the file.
    write_file(home() / "settings.json", Json{{"outputs", outputs.string()}}.dump());
    // With only outputs left in settings there is no site token, so even ../x.gif gets the sign-in
    // message.
    EXPECT_EQ(error_of({{"file", "../x.gif"}}), "sign in to brindlecast.app first");
}

// The limit is 95,000,000 bytes. One byte more is refused before any request, and exactly the
// limit is sent whole. resize_file sets the size without writing content.
TEST_F(Publishing, SizeLimit) {
    const fs::path file = outputs / "2026-01-02" / "big.mp4";
    write_file(file, "");
    fs::resize_file(file, 95'000'001);
    EXPECT_EQ(error_of({{"file", "2026-01-02/big.mp4"}}), "files over 95 MB cannot be published yet");
    EXPECT_TRUE(site.seen().empty());
    fs::resize_file(file, 95'000'000);
    EXPECT_EQ(publish({{"file", "2026-01-02/big.mp4"}}).status, 200);
    ASSERT_EQ(site.seen().size(), 1u);
    EXPECT_EQ(site.seen()[0].body.size(), 95'000'000u);
}

// A published member that is not an object is replaced by a fresh object holding only the new
// entry.
TEST_F(Publishing, PublishedMissingOrBroken) {
    write_file(outputs / "2026-01-02" / "cat.png", "png");
    write_file(home() / "settings.json",
               Json{{"outputs", outputs.string()}, {"site", {{"token", "t"}, {"published", "x"}}}}.dump());
    EXPECT_EQ(publish({{"file", "2026-01-02/cat.png"}}).status, 200);
    EXPECT_EQ(load_settings(home())["site"]["published"], (Json{{"2026-01-02/cat.png", "https://s/new"}}));
}

}  // namespace
}  // namespace bc
