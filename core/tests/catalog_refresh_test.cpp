#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "models/catalog.hpp"
#include "models/catalog_refresh.hpp"
#include "run_program.hpp"
#include "stand_in_server.hpp"
#include "stand_in_site.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::closed_port;
using testing::read_file;
using testing::ScopedEnv;
using testing::SiteAnswer;
using testing::SiteRequestSeen;
using testing::StandInSite;
using testing::TempDir;
using testing::write_file;

class RefreshAttempt : public ::testing::Test {
protected:
    // Creates the logs folder up front; log() reads brindlecast.log from it.
    void SetUp() override { std::filesystem::create_directories(home.path() / "logs"); }
    std::string log() const { return read_file(home.path() / "logs" / "brindlecast.log"); }

    TempDir home;
    ScopedEnv quiet{"BRINDLECAST_QUIET", "1"};
    testing::WithoutProxies direct;
};

TEST_F(RefreshAttempt, GoodCatalogIsWrittenPrettyAndSorted) {
    // The site's answer has unsorted keys, an id of "..", and an element that is not an object.
    // One refresh therefore shows sorting, indentation and which elements are kept.
    const std::string sent =
        R"([{"role": "video", "id": "site-v", "repo": "s/v", "zeta": {"b": 1, "a": 2}},)"
        R"( {"id": "..", "role": "video", "repo": "s/x"}, "odd"])";
    StandInSite site([&](const SiteRequestSeen&) { return SiteAnswer{200, sent}; });
    ScopedEnv env("BRINDLECAST_SITE", site.base().c_str());

    ASSERT_TRUE(refresh_catalog(home.path()));
    // The file uses a two-space indent, keys sorted at every level ("a" before "b" inside zeta),
    // no trailing newline, and every element, "odd" included.
    EXPECT_EQ(read_file(home.path() / "catalog.json"),
              "[\n  {\n    \"id\": \"site-v\",\n    \"repo\": \"s/v\",\n    \"role\": \"video\",\n"
              "    \"zeta\": {\n      \"a\": 2,\n      \"b\": 1\n    }\n  },\n"
              "  {\n    \"id\": \"..\",\n    \"repo\": \"s/x\",\n    \"role\": \"video\"\n  },\n  \"odd\"\n]");
    // The log counts all 3 elements of the list, not only the usable ones.
    EXPECT_NE(log().find(fmt::format("catalog: 3 models from {}\n", site.base())), std::string::npos) << log();

    const auto seen = site.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/catalog");
    // The request carries neither an authorization nor a user-agent header.
    EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
    EXPECT_EQ(seen[0].headers.count("user-agent"), 0u);

    // The file keeps every element; the catalog takes the new model and skips "..".
    auto list = catalog_list(home.path());
    // Of the three elements, only site-v joins the list, as its last entry, marked fromSite.
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list.back()["id"], "site-v");
    EXPECT_EQ(list.back()["fromSite"], true);
}

// Like every store: a catalog.json that does not parse is left for a person.
TEST_F(RefreshAttempt, DamagedFileIsNotWrittenOver) {
    StandInSite site([&](const SiteRequestSeen&) { return SiteAnswer{200, "[]"}; });
    ScopedEnv env("BRINDLECAST_SITE", site.base().c_str());
    // Each of these is refused as not parsing, the object as well as the two texts that are not
    // JSON.
    for (const std::string damaged : {"[{\"id\": ", "{}", ""}) {
        SCOPED_TRACE(damaged);
        write_file(home.path() / "catalog.json", damaged);
        Status s = refresh_catalog(home.path());
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().find((home.path() / "catalog.json").string() + " does not parse ("), std::string::npos)
            << s.error();
        // The damaged bytes stay exactly as they were.
        EXPECT_EQ(read_file(home.path() / "catalog.json"), damaged);
        EXPECT_NE(log().find(fmt::format("catalog: kept the last one ({})\n", s.error())), std::string::npos);
    }
    // The file is checked before anything is fetched, so no round sent a request.
    EXPECT_TRUE(site.seen().empty()) << "nothing is fetched that could not be kept";
}

TEST_F(RefreshAttempt, EmptyListIsWritten) {
    StandInSite site([](const SiteRequestSeen&) { return SiteAnswer{200, " [ ] "}; });
    ScopedEnv env("BRINDLECAST_SITE", site.base().c_str());
    // "[1]" parses, so it may be replaced. An empty list from the site is still written, without
    // its spaces.
    write_file(home.path() / "catalog.json", "[1]");
    ASSERT_TRUE(refresh_catalog(home.path()));
    EXPECT_EQ(read_file(home.path() / "catalog.json"), "[]");
    EXPECT_NE(log().find(fmt::format("catalog: 0 models from {}\n", site.base())), std::string::npos);
}

TEST_F(RefreshAttempt, FailuresKeepTheLastFile) {
    // Hand-written text with a trailing newline; comparing bytes afterwards shows the file was not
    // rewritten.
    const std::string last = "[\n  {\"id\": \"kept\", \"role\": \"video\", \"repo\": \"k/k\"}\n]\n";
    struct Case { const char* name; SiteAnswer answer; std::string reason; };
    // Each reason is a prefix. For other statuses it is the status line, and for bad JSON the
    // parser's message follows. kMaxCatalogBytes spaces inside brackets make the body two bytes
    // over the limit.
    const Case cases[] = {
        {"server error", {500, R"({"error": "down"})"}, "500 Internal Server Error"},
        {"not found", {404, "[]"}, "404 Not Found"},
        {"redirect", {302, "[]", {{"Location", "/api/other"}}}, "302 Found"},
        {"an object", {200, R"({"models": []})"}, "the catalog is not a list"},
        {"not JSON", {200, "[{"}, "the catalog is not JSON: "},
        {"too large", {200, "[" + std::string(kMaxCatalogBytes, ' ') + "]"},
         fmt::format("the catalog is larger than {} bytes", kMaxCatalogBytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInSite site([&](const SiteRequestSeen& r) {
            // With the 302, following the redirect would request /api/other and fail this check.
            EXPECT_EQ(r.target, "/api/catalog");  // a redirect is not followed
            return c.answer;
        });
        ScopedEnv env("BRINDLECAST_SITE", site.base().c_str());
        write_file(home.path() / "catalog.json", last);
        Status s = refresh_catalog(home.path());
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().starts_with(c.reason)) << s.error();
        EXPECT_EQ(read_file(home.path() / "catalog.json"), last);
        EXPECT_NE(log().find(fmt::format("catalog: kept the last one ({})\n", s.error())), std::string::npos)
            << log();
    }

    // No answer at all.
    ScopedEnv env("BRINDLECAST_SITE", fmt::format("http://127.0.0.1:{}", closed_port()).c_str());
    // closed_port gives a port where the connection fails, so there is no answer at all and the
    // file stays.
    Status s = refresh_catalog(home.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(read_file(home.path() / "catalog.json"), last);
    EXPECT_NE(log().find(fmt::format("catalog: kept the last one ({})\n", s.error())), std::string::npos);
}

// Runs the refresh on its own run time until stop(); the run time's end
// proves the sleep ended.
class RefreshLoop : public RefreshAttempt {
protected:
    // Whether the run time ended by itself; stops it when not, so the test
    // fails instead of hanging.
    static bool ended(boost::asio::io_context& io, std::future<void>& ran) {
        // Waits up to 60 s for io.run to return in the background thread.
        if (ran.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
        // stop makes run return, so the future's wait at destruction and the io_context's end do
        // not hang.
        io.stop();
        return false;
    }
    // Polls for up to 10 s; the loop's own pace is not what is tested.
    static bool eventually(const std::function<bool()>& done) {
        // Up to 2000 rounds of 5 ms.
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    }
};

TEST_F(RefreshLoop, AttemptsAtOnceAgainAfterEachAndStops) {
    std::atomic<int> calls = 0;
    StandInSite site([&](const SiteRequestSeen&) {
        // The first answer is 500 and every later one is an empty list. A success in the log
        // therefore means the loop tried again after a failure.
        return ++calls == 1 ? SiteAnswer{500, "{}"} : SiteAnswer{200, "[]"};
    });
    ScopedEnv env("BRINDLECAST_SITE", site.base().c_str());
    boost::asio::io_context io;
    BlockingPool pool(2);
    // The 20 ms is the pause between attempts.
    CatalogRefresh refresh(io.get_executor(), pool, home.path(), std::chrono::milliseconds(20));
    // io.run returns only when nothing is left to do, so it ends only if stop also ends the loop's
    // sleep.
    auto ran = std::async(std::launch::async, [&] { io.run(); });

    // A failed attempt does not end the loop.
    EXPECT_TRUE(eventually([&] { return log().find("catalog: 0 models from") != std::string::npos; }));
    refresh.stop();
    EXPECT_TRUE(ended(io, ran)) << "the sleep did not end";
    // The failure from the first attempt was logged too, before the later success.
    EXPECT_NE(log().find("catalog: kept the last one (500 Internal Server Error)"), std::string::npos);
    pool.join();
}

TEST_F(RefreshLoop, StopEndsTheLongSleep) {
    StandInSite site([](const SiteRequestSeen&) { return SiteAnswer{200, "[]"}; });
    ScopedEnv env("BRINDLECAST_SITE", site.base().c_str());
    boost::asio::io_context io;
    BlockingPool pool(1);
    std::future<void> ran;
    {
        CatalogRefresh refresh(io.get_executor(), pool, home.path());  // six hours between attempts
        ran = std::async(std::launch::async, [&] { io.run(); });
        // The first attempt runs at once, so the file appears long before a second attempt would
        // be due.
        ASSERT_TRUE(eventually([&] { return read_file(home.path() / "catalog.json") == "[]"; }));
    }  // dropping it stops it
    // The destructor ran at the closing brace, before this check.
    EXPECT_TRUE(ended(io, ran)) << "the sleep did not end";
    // Only the first attempt reached the site: the six-hour sleep was cut short rather than waited
    // out.
    EXPECT_EQ(site.seen().size(), 1u);
    pool.join();
}

// The server starts the refresh by itself and stops it when it stops.
TEST(ServeCatalog, RefreshedAtStart) {
    StandInSite site([](const SiteRequestSeen&) { return SiteAnswer{200, R"([{"id": "from-site"}])"}; });
    TempDir home;
    const std::uint16_t port = testing::free_port_pair();
    testing::BackgroundProgram server(
        {BRINDLECAST_EXE, "--home", home.path().string(), "serve", "--port", std::to_string(port), "--no-browser"},
        {"BRINDLECAST_WORKER=1", "BRINDLECAST_QUIET=1", "BRINDLECAST_SITE=" + site.base()});
    const auto catalog = home.path() / "catalog.json";
    // The exact bytes show the server wrote the site's list in the same format refresh_catalog
    // uses.
    EXPECT_TRUE(testing::eventually([&] { return read_file(catalog) == "[\n  {\n    \"id\": \"from-site\"\n  }\n]"; },
                                    std::chrono::seconds(10)))
        << server.err();
    // SIGINT asks the server to stop, and exit code 0 means it shut down in order.
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(std::chrono::seconds(10)), 0);
    // One request: the server refreshed once at start and made no further attempt before stopping.
    EXPECT_EQ(site.seen().size(), 1u);
}

}  // namespace
}  // namespace bc
