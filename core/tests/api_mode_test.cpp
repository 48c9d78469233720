// API mode over real HTTP: this server (A) hands the GPU server's routes to
// another real server (B), or to a stand-in that records what it was sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "home/settings.hpp"
#include "http_client.hpp"
#include "remote/forward.hpp"
#include "remote/mode.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "stand_in_site.hpp"
#include "stand_in_worker.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeaderList;
using testing::http_request;
using testing::read_file;
using testing::ScopedEnv;
using testing::SiteAnswer;
using testing::SiteRequestSeen;
using testing::StandInSite;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;

// The owner's token always goes first; a JSON Content-Type is added only when there is a body, and
// `extra` headers follow both.
testing::HttpReply owner_request(TestServer& server, const std::string& method, const std::string& target,
                                 const std::string& body = "", HeaderList extra = {}) {
    HeaderList headers = {{"x-bc-token", server.state().token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    headers.insert(headers.end(), extra.begin(), extra.end());
    return http_request(server.port(), method, target, headers, body);
}

// Checks the status against `status` before parsing, so a failure shows the sent body and the raw
// reply.
Json switch_mode(TestServer& server, const Json& body, int status) {
    auto reply = owner_request(server, "POST", "/api/mode", body.dump());
    EXPECT_EQ(reply.status, status) << body.dump() << " " << reply.body;
    return Json::parse(reply.body);
}

// A forwards to B as its GPU server; B is a plain second server with its own home, keys and
// outputs folder.
TEST(ApiMode, TwoServers) {
    TestServer a{app_routes()};
    TestServer b{app_routes()};
    fs::create_directories(a.state().home / "logs");
    // The key is named "studio", the owner name the library line below gives B's result, so that B
    // lets A's key read it.
    const std::string key = *create_access_key(b.state().home, "studio");
    TempDir outputs;
    fs::create_directories(b.state().home / "uploads");
    // Rewriting settings.json replaces the whole file, so the keys create_access_key stored there
    // are carried over, or B would no longer know A's key.
    write_file(b.state().home / "settings.json",
               Json{{"outputs", outputs.path().string()}, {"keys", load_settings(b.state().home)["keys"]}}.dump());
    const std::string b_url = fmt::format("http://127.0.0.1:{}", b.port());

    // A trailing "/" on the url and spaces around the key are both dropped, as the reply and the
    // stored settings show.
    Json switched = switch_mode(a, {{"mode", "api"}, {"url", b_url + "/"}, {"key", " " + key + " "}}, 200);
    // B reports build 10 and false for every capability; A passes these on under "server".
    EXPECT_EQ(switched, (Json{{"mode", "api"}, {"url", b_url},
                              {"server", {{"build", 10}, {"canSelect", false}, {"canFinal", false},
                                          {"canImage", false}, {"canDirect", false}}}}));
    // A switch made with a url given by hand is stored with found false.
    EXPECT_EQ(load_settings(a.state().home)["api"], (Json{{"found", false}, {"key", key}, {"url", b_url}}));
    EXPECT_NE(read_file(a.state().home / "logs" / "brindlecast.log").find(fmt::format("mode: api ({}, build 10)", b_url)),
              std::string::npos);

    // An upload through A lands in B.
    auto uploaded = owner_request(a, "POST", "/api/upload", Json{{"data", testing::base64(testing::stand_in_png())}}.dump());
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    const std::string id = Json::parse(uploaded.body)["id"];
    EXPECT_TRUE(fs::exists(b.state().home / "uploads" / id));
    EXPECT_FALSE(fs::exists(a.state().home / "uploads" / id));

    // B's refusal of a picture job passes through as it is.
    auto job = owner_request(a, "POST", "/api/jobs", R"({"kind":"image","prompt":"a cat","width":512,"height":512,"seed":1})");
    auto direct = http_request(b.port(), "POST", "/api/jobs",
                               {{"x-bc-key", key}, {"Content-Type", "application/json"}},
                               R"({"kind":"image","prompt":"a cat","width":512,"height":512,"seed":1})");
    EXPECT_EQ(job.status, 400);
    EXPECT_EQ(job.body, direct.body);

    // A range read of one of B's results (made for the key A uses there).
    fs::create_directories(outputs.path() / "2026-01-02");
    std::string movie(300'000, '\0');
    for (std::size_t i = 0; i < movie.size(); ++i) movie[i] = static_cast<char>(i * 7);
    // Each byte is i*7 truncated to a char, so any misplaced range shows up in the comparison.
    write_file(outputs.path() / "2026-01-02" / "walk-j0000000001.mp4", movie);
    write_file(outputs.path() / "library.jsonl",
               R"({"file":"2026-01-02/walk-j0000000001.mp4","owner":"studio","job":"j0000000001"})" "\n");
    // The token rides in the query as ?t= rather than a header, and is dropped before forwarding
    // (see the ForwardAddress test).
    auto ranged = http_request(a.port(), "GET",
                               "/api/files/2026-01-02/walk-j0000000001.mp4?t=" + a.state().token,
                               {{"Range", "bytes=100-199"}});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, movie.substr(100, 100));
    ASSERT_NE(ranged.header("content-range"), nullptr);
    // 300000 is the file's full length, so the range is forwarded and B's Content-Range is passed
    // back as it is.
    EXPECT_EQ(*ranged.header("content-range"), "bytes 100-199/300000");
    EXPECT_EQ(*ranged.header("accept-ranges"), "bytes");
    EXPECT_EQ(*ranged.header("content-type"), "video/mp4");
    auto whole = owner_request(a, "GET", "/api/files/2026-01-02/walk-j0000000001.mp4");
    EXPECT_EQ(whole.body, movie);
    // A's library is B's library as seen by A's key.
    EXPECT_EQ(owner_request(a, "GET", "/api/library").body, http_request(b.port(), "GET", "/api/library", {{"x-bc-key", key}}).body);

    Json state = Json::parse(owner_request(a, "GET", "/api/state").body);
    EXPECT_EQ(state["mode"], "api");
    EXPECT_EQ(state["apiOk"], true);
    EXPECT_FALSE(state.contains("apiError"));
    EXPECT_EQ(state["runtime"], true);
    // The state shows the url and whether a key is set, never the key itself.
    EXPECT_EQ(state["api"], (Json{{"url", b_url}, {"hasKey", true}}));
    EXPECT_EQ(state["missing"], (Json{{"runtime", false}, {"models", Json::array()}, {"bytes", 0}}));

    // Back in local mode the stored api settings are kept for a later switch, while file reads are
    // answered locally (404 here) and the state drops apiOk.
    EXPECT_EQ(switch_mode(a, {{"mode", "local"}}, 200), (Json{{"mode", "local"}}));
    EXPECT_EQ(load_settings(a.state().home)["api"], (Json{{"found", false}, {"key", key}, {"url", b_url}}));
    EXPECT_EQ(owner_request(a, "GET", "/api/files/2026-01-02/walk-j0000000001.mp4").status, 404);
    EXPECT_FALSE(Json::parse(owner_request(a, "GET", "/api/state").body).contains("apiOk"));
}

// Servers pointed at themselves or at each other (settings written by hand,
// which the mode route would refuse): a forwarded request is not forwarded
// again, so it is answered at once, and the state keeps answering.
TEST(ApiMode, ServersPointedAtEachOtherAnswerInsteadOfLooping) {
    TestServer a{app_routes()};
    TestServer b{app_routes()};
    // Each server gets a key of its own, so that when the servers point at each other each
    // forwarded request passes the other's key check.
    const std::string a_key = *create_access_key(a.state().home, "partner");
    const std::string b_key = *create_access_key(b.state().home, "partner");
    // replace_settings writes the mode and url directly, bypassing the mode route's refusal of a
    // url pointing back at this server.
    auto point = [](TestServer& from, TestServer& to, const std::string& key) {
        Json settings = load_settings(from.state().home);
        settings["mode"] = "api";
        settings["api"] = Json{{"url", fmt::format("http://127.0.0.1:{}", to.port())}, {"key", key}};
        ASSERT_TRUE(testing::replace_settings(from.state().home, settings));
    };
    const std::string loop_text =
        "this request came from another brindlecast server in API mode, and this one is in API mode too: switch one "
        "of them back to local (its models on this computer)";
    const struct {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"a at itself", [&] { point(a, a, a_key); }},
        {"a and b at each other", [&] {
             point(a, b, b_key);
             point(b, a, a_key);
         }},
    };
    // Cases run in order on the same servers: after the first, only a points at itself; the second
    // points both ways.
    for (const auto& c : cases) {
        c.arrange();
        for (const std::string target : {"/api/library", "/api/jobs"}) {
            const auto begun = std::chrono::steady_clock::now();
            auto reply = owner_request(a, "GET", target);
            // The x-bc-forwarded mark makes the receiving server answer 508 at once instead of
            // sending the request on, so each reply comes well within a second.
            EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << c.what << " " << target;
            EXPECT_EQ(reply.status, 508) << c.what << " " << target << " " << reply.body;
            EXPECT_EQ(reply.body, (Json{{"error", loop_text}}.dump())) << c.what;
        }
        for (TestServer* server : {&a, &b}) {
            const auto begun = std::chrono::steady_clock::now();
            auto state = owner_request(*server, "GET", "/api/state");
            EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << c.what;
            EXPECT_EQ(state.status, 200) << c.what;
            const Json shown = Json::parse(state.body);
            // In the first case b is still local, so only a server in api mode is checked for the
            // loop error.
            if (shown["mode"] == "api") {
                EXPECT_EQ(shown["apiOk"], false) << c.what;
                // The state's own query to the GPU server gets the 508, which it reports after
                // "the GPU server refused: ".
                EXPECT_EQ(shown["apiError"], "the GPU server refused: " + loop_text) << c.what;
            }
        }
    }
}

// A stand-in GPU server that records every request and answers from a table.
class Forwarding : public ::testing::Test {
protected:
    // The stored url ends in "//"; the state test below checks that only one "/" reaches the GPU
    // server.
    Forwarding() {
        write_file(home() / "settings.json",
                   Json{{"mode", "api"}, {"api", {{"url", gpu.base() + "//"}, {"key", "bc-remote"}}}}.dump());
    }
    const fs::path& home() { return server.state().home; }

    SiteAnswer answer{200, R"({"ok":true})", {{"Content-Type", "application/json"}}};
    StandInSite gpu{[this](const SiteRequestSeen&) { return answer; }};
    TestServer server{app_routes()};
};

TEST_F(Forwarding, SendsOnlyTheNamedHeadersAndTheQueryWithoutCredentials) {
    // Only some answer headers come back: Content-Range and ETag do, Set-Cookie and X-Other do
    // not.
    answer = {206, "part", {{"Content-Range", "bytes 0-3/10"}, {"Accept-Ranges", "bytes"}, {"Set-Cookie", "a=b"},
                            {"X-Other", "1"}, {"ETag", "\"e1\""}, {"Content-Type", "video/mp4"}}};
    auto reply = http_request(server.port(), "GET",
                              "/api/files/d/x.mp4?t=" + server.state().token + "&a=1+2&k=zz&b=%C3%A9%26",
                              {{"Range", "bytes=0-3"}, {"Cookie", "session=1"}, {"Accept", "video/*"},
                               {"x-bc-key", "mine"}, {"If-None-Match", "\"e0\""}, {"X-Else", "no"}});
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, "part");
    EXPECT_EQ(*reply.header("content-range"), "bytes 0-3/10");
    EXPECT_EQ(*reply.header("etag"), "\"e1\"");
    EXPECT_EQ(reply.header("set-cookie"), nullptr);
    EXPECT_EQ(reply.header("x-other"), nullptr);

    auto seen = gpu.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The query loses t (the token) and k (a key) and keeps a and b in order, with their encoding
    // untouched.
    EXPECT_EQ(seen[0].target, "/api/files/d/x.mp4?a=1+2&b=%C3%A9%26");
    std::map<std::string, std::string> expected = {
        {"host", gpu.base().substr(7)}, {"user-agent", "brindlecast/0.1.0"}, {"x-bc-key", "bc-remote"},
        {"range", "bytes=0-3"},          {"accept", "video/*"},              {"if-none-match", "\"e0\""},
        {"x-bc-forwarded", "1"},  // so that a GPU server in API mode itself does not send it on
    };
    EXPECT_EQ(seen[0].headers, expected);

    // A body goes on with its type; a method the local route does not take goes too.
    answer = {400, R"({"error":"no such job"})", {{"Content-Type", "application/json"}}};
    // DELETE on an unknown job path is forwarded anyway, and the GPU server's 400 comes back with
    // its body.
    auto posted = http_request(server.port(), "DELETE", "/api/jobs/j1/nothing-here",
                               {{"x-bc-token", server.state().token}, {"Content-Type", "application/json"}}, "{\"a\":1}");
    EXPECT_EQ(posted.status, 400);
    EXPECT_EQ(posted.body, R"({"error":"no such job"})");
    seen = gpu.seen();
    EXPECT_EQ(seen[1].method, "DELETE");
    EXPECT_EQ(seen[1].target, "/api/jobs/j1/nothing-here");
    EXPECT_EQ(seen[1].body, "{\"a\":1}");
    EXPECT_EQ(seen[1].headers.at("content-type"), "application/json");
    // Accept is sent on only when the caller sent one, which this request did not.
    EXPECT_EQ(seen[1].headers.count("accept"), 0u);
}

TEST_F(Forwarding, WhatGoesAndWhatStays) {
    const std::string token = server.state().token;
    struct Case { const char* method; const char* target; bool forwarded; };
    // Prefixes match whole segments and case: /api/jobs and anything under it, /api/files/ only
    // with its slash, /api/library, /api/direct.
    const Case cases[] = {
        {"GET", "/api/jobs", true},
        {"GET", "/api/jobs/", true},
        {"POST", "/api/jobs/j1/cancel", true},
        {"GET", "/api/jobsx", false},
        {"GET", "/api/files", false},
        {"GET", "/api/files/", true},
        {"GET", "/api/library", true},
        {"POST", "/api/direct", true},
        {"GET", "/api/state", false},
        {"GET", "/api/health", false},
        {"POST", "/api/models/x/install", false},
        {"GET", "/API/jobs", false},
    };
    // The state asks the GPU server's /api/state for itself; only a forward sends the same target on.
    auto sent = [&](const std::string& target) {
        // A forward never carries x-bc-token (see the header list above), so only requests without
        // it are counted.
        auto seen = gpu.seen();
        return std::count_if(seen.begin(), seen.end(), [&](const SiteRequestSeen& s) {
            return s.target == target && s.headers.count("x-bc-token") == 0;
        });
    };
    for (const Case& c : cases) {
        const auto before = sent(c.target);
        auto reply = http_request(server.port(), c.method, c.target, {{"x-bc-token", token}});
        // The state queries the GPU server's /api/state for itself, so its count is not compared;
        // it still answers locally as the owner.
        if (std::string(c.target) == "/api/state") {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(Json::parse(reply.body)["who"], "owner");
            continue;
        }
        // The difference is 1 for a forwarded route and 0 for one kept here.
        EXPECT_EQ(sent(c.target) - before, c.forwarded ? 1 : 0) << c.target << " " << reply.status;
    }

    // No credentials: refused here, nothing sent.
    const std::size_t before = gpu.seen().size();
    // A wrong key in the query is refused here just like no credentials at all.
    for (const char* target : {"/api/jobs", "/api/files/a.mp4?k=wrong"}) {
        auto reply = http_request(server.port(), "GET", target);
        EXPECT_EQ(reply.status, 401) << target;
        EXPECT_EQ(reply.body, R"({"error":"an access key is needed"})");
    }
    // A cross-origin preflight without credentials is refused too, and sends nothing.
    EXPECT_EQ(http_request(server.port(), "OPTIONS", "/api/jobs", {{"Origin", "https://elsewhere.test"}}).status, 401);
    EXPECT_EQ(gpu.seen().size(), before);

    // A key of this computer passes the check, and stays here too.
    const std::string key = *create_access_key(home(), "guest");
    // The guest key is this computer's, so it passes here, but the request goes on with the stored
    // key, not the guest's.
    EXPECT_EQ(http_request(server.port(), "GET", "/api/jobs?k=" + key).status, 200);
    EXPECT_EQ(gpu.seen().back().target, "/api/jobs");
    EXPECT_EQ(gpu.seen().back().headers.at("x-bc-key"), "bc-remote");
}

TEST_F(Forwarding, BodyLimit) {
    const std::string token = server.state().token;
    std::string body(kForwardBodyLimit, 'x');
    auto passed = http_request(server.port(), "POST", "/api/upload",
                               {{"x-bc-token", token}, {"Content-Type", "application/json"}}, body);
    EXPECT_EQ(passed.status, 200);
    ASSERT_EQ(gpu.seen().size(), 1u);
    EXPECT_EQ(gpu.seen()[0].body_size, kForwardBodyLimit);
    body.push_back('x');
    auto refused = http_request(server.port(), "POST", "/api/upload",
                                {{"x-bc-token", token}, {"Content-Type", "application/json"}}, body);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, R"({"error":"too big"})");
    EXPECT_EQ(gpu.seen().size(), 1u);
}

TEST_F(Forwarding, GpuServerDown) {
    // closed_port gives a port nothing listens on, so the connection is refused rather than timing
    // out.
    write_file(home() / "settings.json",
               Json{{"mode", "api"}, {"api", {{"url", fmt::format("http://127.0.0.1:{}", testing::closed_port())}, {"key", "k"}}}}.dump());
    const auto began = std::chrono::steady_clock::now();
    auto reply = http_request(server.port(), "GET", "/api/jobs", {{"x-bc-token", server.state().token}});
    // A refused connection must fail fast; 15 s only bounds the test.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    EXPECT_EQ(reply.status, 502);
    EXPECT_TRUE(Json::parse(reply.body)["error"].get<std::string>().starts_with("the GPU server (API mode) does not answer: "))
        << reply.body;
    // The state still answers, with why.
    Json state = Json::parse(http_request(server.port(), "GET", "/api/state", {{"x-bc-token", server.state().token}}).body);
    EXPECT_EQ(state["apiOk"], false);
    EXPECT_TRUE(state["apiError"].get<std::string>().starts_with("the GPU server does not answer (")) << state["apiError"];
    // Even when the GPU server is down the state answers, reporting why, with an empty job list.
    EXPECT_EQ(state["jobs"], Json::array());
}

TEST_F(Forwarding, StateFromTheGpuServer) {
    const std::string key = *create_access_key(home(), "guest");
    struct Case { SiteAnswer answer; Json expected; };
    // A 401 sets apiOk false, puts the status and reason in apiError, and turns every capability
    // false with no jobs. A JSON array counts as an answer but supplies nothing. An object's
    // canFinal, jobs and worker are copied, while "who" stays this server's own.
    const Case cases[] = {
        {{401, R"({"error":"an access key is needed"})", {}},
         {{"apiOk", false}, {"apiError", "the GPU server refused (401 Unauthorized)"}, {"canSelect", false},
          {"canFinal", false}, {"canImage", false}, {"canDirect", false}, {"jobs", Json::array()}}},
        {{200, "[1]", {}},
         {{"apiOk", true}, {"canSelect", nullptr}, {"canFinal", nullptr}, {"canImage", nullptr},
          {"canDirect", nullptr}, {"jobs", nullptr}, {"worker", nullptr}}},
        {{200, R"({"jobs":[{"id":"j1"}],"canFinal":true,"worker":true,"who":"key"})", {}},
         {{"apiOk", true}, {"canSelect", nullptr}, {"canFinal", true}, {"canImage", nullptr},
          {"canDirect", nullptr}, {"jobs", Json::parse(R"([{"id":"j1"}])")}, {"worker", true}}},
    };
    for (const Case& c : cases) {
        answer = c.answer;
        // The owner and a local key holder get the same GPU-derived members.
        for (const HeaderList& who : {HeaderList{{"x-bc-token", server.state().token}}, HeaderList{{"x-bc-key", key}}}) {
            Json state = Json::parse(http_request(server.port(), "GET", "/api/state", who).body);
            for (const auto& [member, value] : c.expected.items()) EXPECT_EQ(state[member], value) << member << " " << c.answer.body;
            EXPECT_EQ(state.contains("apiError"), c.expected.contains("apiError"));
            EXPECT_EQ(state["mode"], "api");
            EXPECT_EQ(state["runtime"], true);
        }
        // One "/" before api/state, though the stored url ends with two.
        EXPECT_EQ(gpu.seen().back().target, "/api/state");
        // The state's query uses the stored key, whoever asked.
        EXPECT_EQ(gpu.seen().back().headers.at("x-bc-key"), "bc-remote");
    }
    Json as_key = Json::parse(http_request(server.port(), "GET", "/api/state", {{"x-bc-key", key}}).body);
    // A key holder's state has exactly 12 members.
    EXPECT_EQ(as_key.size(), 12u);
    // The owner sees the url exactly as stored, "//" included.
    EXPECT_EQ(Json::parse(http_request(server.port(), "GET", "/api/state", {{"x-bc-token", server.state().token}}).body)["api"],
              (Json{{"url", gpu.base() + "//"}, {"hasKey", true}}));
}

// Checks of the mode route against a stand-in GPU server and a stand-in site.
class ModeRoute : public ::testing::Test {
protected:
    ModeRoute() { fs::create_directories(home() / "logs"); }
    const fs::path& home() { return server.state().home; }

    // Answers by target, read under `mutex`; any target missing from the map gets an empty 404.
    std::map<std::string, SiteAnswer> answers;
    std::mutex mutex;
    StandInSite remote{[this](const SiteRequestSeen& seen) {
        std::lock_guard lock(mutex);
        auto it = answers.find(seen.target);
        return it == answers.end() ? SiteAnswer{404, "", {}} : it->second;
    }};
    ScopedEnv site_env{"BRINDLECAST_SITE", remote.base().c_str()};
    TestServer server{app_routes()};
};

TEST_F(ModeRoute, Refusals) {
    // These are the settings that every refusal below must leave byte for byte as they are.
    write_file(home() / "settings.json", R"({"mode": "local", "api": {"url": "https://old.example", "key": "k", "found": false}})");
    const std::string before = read_file(home() / "settings.json");
    const std::string gpu = remote.base();
    const std::string dead = fmt::format("http://127.0.0.1:{}", testing::closed_port());
    // A health answer of 500 that still names the app does not stop the switch; the state's 401 is
    // what reports the key as unknown.
    answers["/api/health"] = {500, R"({"app":"brindlecast","build":11})", {}};
    answers["/api/state"] = {401, R"({"error":"an access key is needed"})", {}};
    struct Case { Json body; int status; std::string error; };
    const Case cases[] = {
        {{{"mode", "LOCAL"}}, 400, "mode: local or api"},
        {{{"mode", "api "}}, 400, "mode: local or api"},
        {Json::object(), 400, "mode: local or api"},
        {Json::array({"api"}), 400, "mode: local or api"},
        {{{"mode", "api"}, {"url", "   "}}, 503,
         "Sign in to brindlecast.app first (My Content \u2192 brindlecast.app), then press API again."},
        {{{"mode", "api"}, {"url", "gpu.example.com"}, {"key", "k"}}, 400,
         "give the GPU server's address, like https://quiet-fox-42.trycloudflare.com"},
        {{{"mode", "api"}, {"url", "http://gpu.example.com"}, {"key", "k"}}, 400, "the address must start with https://"},
        {{{"mode", "api"}, {"url", "http://[::1]:8080"}, {"key", "k"}}, 400, "the address must start with https://"},
        {{{"mode", "api"}, {"url", "ftp://127.0.0.1"}, {"key", "k"}}, 400, "the address must start with https://"},
        {{{"mode", "api"}, {"url", gpu}, {"key", "  "}}, 400, "give the GPU server's access key (bc-...)"},
        {{{"mode", "api"}, {"url", gpu}}, 400, "give the GPU server's access key (bc-...)"},
        {{{"mode", "api"}, {"url", gpu}, {"key", "bc-unknown"}}, 502, "that access key is not one of the GPU server's keys"},
        // This server cannot be its own GPU server.
        {{{"mode", "api"}, {"url", fmt::format("http://localhost:{}/", server.port())}, {"key", "k"}}, 400,
         fmt::format("http://localhost:{} is this server itself: give the address of the GPU server", server.port())},
        {{{"mode", "api"}, {"url", fmt::format("HTTP://127.0.0.1:{}", server.port())}, {"key", "k"}}, 400,
         fmt::format("http://127.0.0.1:{} is this server itself: give the address of the GPU server", server.port())},
    };
    for (const Case& c : cases) {
        Json reply = switch_mode(server, c.body, c.status);
        EXPECT_EQ(reply, (Json{{"error", c.error}})) << c.body.dump();
    }
    // A closed port gives 502 naming the address without its slash.
    Json down = switch_mode(server, {{"mode", "api"}, {"url", dead + "/"}, {"key", "k"}}, 502);
    EXPECT_TRUE(down["error"].get<std::string>().starts_with(dead + " does not answer (")) << down;
    answers["/api/health"] = {200, R"({"app":"other"})", {}};
    EXPECT_EQ(switch_mode(server, {{"mode", "api"}, {"url", gpu}, {"key", "k"}}, 502)["error"],
              gpu + " is not a brindlecast server");
    answers["/api/health"] = {200, R"({"app":"brindlecast"})", {}};
    answers["/api/state"] = {200, "not json", {}};
    // A sentence for the owner; the parser's own words only in the log.
    EXPECT_EQ(switch_mode(server, {{"mode", "api"}, {"url", gpu}, {"key", "k"}}, 502),
              (Json{{"error", gpu + " answered with something that is not a brindlecast server's state: is it a "
                                    "brindlecast server of the same version?"}}));
    EXPECT_NE(read_file(home() / "logs" / "brindlecast.log").find("GPU server: " + gpu + "/api/state is not JSON: "),
              std::string::npos);
    // None of the refusals wrote settings or logged a mode line.
    EXPECT_EQ(read_file(home() / "settings.json"), before);
    EXPECT_EQ(read_file(home() / "logs" / "brindlecast.log").find("mode:"), std::string::npos);
}

TEST_F(ModeRoute, HostedGpuServerFromTheSite) {
    // The site token and the port member are to be kept when the switch writes settings.
    write_file(home() / "settings.json", R"({"site": {"token": "tok"}, "port": 1})");
    const std::string gpu = remote.base();
    answers["/api/gpu"] = {200, Json{{"running", true}, {"url", "HTTP://127.0.0.1:" + gpu.substr(17) + "/"}, {"key", "bc-hosted"}}.dump(), {}};
    answers["/api/health"] = {200, R"({"app":"brindlecast","build":10})", {}};
    answers["/api/state"] = {200, R"({"canSelect":true,"canFinal":false})", {}};
    // With a site token and no url, the address and key come from the site's /api/gpu answer; the
    // key given here is not used.
    Json reply = switch_mode(server, {{"mode", "api"}, {"key", "ignored"}}, 200);
    EXPECT_EQ(reply["url"], gpu);
    // The build comes from /api/health; capabilities the state leaves out show as null.
    EXPECT_EQ(reply["server"], (Json{{"build", 10}, {"canSelect", true}, {"canFinal", false}, {"canImage", nullptr}, {"canDirect", nullptr}}));
    EXPECT_EQ(load_settings(home()),
              (Json{{"site", {{"token", "tok"}}}, {"port", 1}, {"mode", "api"},
                    {"api", {{"found", true}, {"key", "bc-hosted"}, {"url", gpu}}}}));
    // The site's key, not the one in the request, is what the GPU server was sent.
    EXPECT_EQ(remote.seen().back().headers.at("x-bc-key"), "bc-hosted");

    answers["/api/gpu"] = {200, R"({"running": false, "message": "warming up"})", {}};
    // A hosted server that is not running gives 503 with the site's message as the error.
    EXPECT_EQ(switch_mode(server, {{"mode", "api"}}, 503), (Json{{"error", "warming up"}}));
}

// The state follows a hosted GPU server that moved; the site is asked at most once in 30 s.
TEST_F(ModeRoute, StateFollowsAMovedGpuServer) {
    const std::string dead = fmt::format("http://127.0.0.1:{}", testing::closed_port());
    write_file(home() / "settings.json",
               Json{{"site", {{"token", "tok"}}}, {"mode", "api"}, {"api", {{"found", true}, {"key", "k1"}, {"url", dead}, {"extra", 1}}}}.dump());
    answers["/api/gpu"] = {200, Json{{"running", true}, {"url", remote.base()}, {"key", "k2"}}.dump(), {}};
    Json state = Json::parse(http_request(server.port(), "GET", "/api/state", {{"x-bc-token", server.state().token}}).body);
    EXPECT_EQ(state["apiError"], "the GPU server moved; connecting again\u2026");
    // The state asked the site, found a new address, and stored the site's key and url.
    EXPECT_EQ(load_settings(home())["api"], (Json{{"found", true}, {"key", "k2"}, {"url", remote.base()}}));
    EXPECT_NE(read_file(home() / "logs" / "brindlecast.log").find("mode: api, the GPU server is now at " + remote.base()),
              std::string::npos);

    // Down again at once: the GPU server's own error, and no second question to the site.
    write_file(home() / "settings.json",
               Json{{"site", {{"token", "tok"}}}, {"mode", "api"}, {"api", {{"found", true}, {"key", "k1"}, {"url", dead}}}}.dump());
    const std::size_t asked = remote.seen().size();
    state = Json::parse(http_request(server.port(), "GET", "/api/state", {{"x-bc-token", server.state().token}}).body);
    EXPECT_TRUE(state["apiError"].get<std::string>().starts_with("the GPU server does not answer (")) << state["apiError"];
    EXPECT_EQ(remote.seen().size(), asked);
}

TEST(ForwardAddress, QueryRebuiltWithoutCredentials) {
    struct Case { std::optional<std::string> query; std::string address; };
    // t and k are dropped by exact name and case, so T and kk stay. Empty parts vanish, a bare
    // name gains "=", and no "?" is written when nothing is left.
    const Case cases[] = {
        {std::nullopt, "https://g/api/files/a%20b.mp4"},
        {"", "https://g/api/files/a%20b.mp4"},
        {"t=1&k=2", "https://g/api/files/a%20b.mp4"},
        {"T=1&kk=2&x=a+b&x=%7E", "https://g/api/files/a%20b.mp4?T=1&kk=2&x=a+b&x=%7E"},
        {"&&y", "https://g/api/files/a%20b.mp4?y="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(*forward_address("https://g", "/api/files/a%20b.mp4", c.query), c.address) << c.query.value_or("-");
}

}  // namespace
}  // namespace bc
