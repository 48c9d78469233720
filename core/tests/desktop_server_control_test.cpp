// The window's server commands against a scripted server: what each probe
// answers, whether the stop request and the start work, and no real waiting.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/server_control.hpp"

namespace bc {
namespace {

using namespace std::chrono_literals;

// Probe results for the cases below: build 10 is this build, 9 is another, the last two give a
// health answer without a build and one with the build as text, and kNothing is a probe that got
// no answer.
const Json kBuild10 = {{"app", "brindlecast"}, {"build", 10}};
const Json kBuild9 = {{"app", "brindlecast"}, {"build", 9}};
const Json kNoBuild = {{"app", "brindlecast"}};
const Json kTextBuild = {{"app", "brindlecast"}, {"build", "10"}};
const std::optional<Json> kNothing;

// Probes answer from a script, the last entry repeating; every effect is
// written to `calls` so the order can be checked.
struct ScriptedServer {
    // Probe answers are taken in order; once next passes the end, the last entry is answered
    // again, so a one-entry script answers the same forever. An empty script makes at() throw.
    std::vector<std::optional<Json>> script;
    Status stop_answer = {};
    Status start_answer = {};
    std::size_t next = 0;
    // One letter per effect in call order: p for a probe, S for the stop request, B for the start.
    // Pauses are counted in pauses and paused instead.
    std::string calls;
    int probes = 0, pauses = 0;
    // The sum of every requested pause. No real sleep happens, so waits of 30 seconds run at once.
    std::chrono::milliseconds paused{0};

    // The lambdas capture this, so the ScriptedServer must outlive every use of the returned
    // ServerEffects. Each test keeps it as a local for the whole call.
    ServerEffects effects() {
        ServerEffects fx;
        fx.probe = [this] {
            ++probes;
            calls += "p";
            // min clamps the index to the last entry. With a 4-entry script and next at 6, entry 3
            // is answered.
            auto answer = script.at(std::min(next, script.size() - 1));
            ++next;
            return answer;
        };
        fx.request_stop = [this] {
            calls += "S";
            return stop_answer;
        };
        fx.start_server = [this] {
            calls += "B";
            return start_answer;
        };
        fx.pause = [this](std::chrono::milliseconds d) {
            ++pauses;
            paused += d;
        };
        // This fixed address and the log path below appear verbatim in the expected page and
        // failure texts of EnsureServer.
        fx.page_address = [] { return std::string("http://127.0.0.1:8642/"); };
        fx.log_file = "/home/me/logs/brindlecast.log";
        return fx;
    }
};

// "p" repeated n times.
std::string probes(int n) { return std::string(static_cast<std::size_t>(n), 'p'); }

// Only a numeric build equal to 10 counts. Unsigned 10 and 10.0 match, while 10.5, -10, 9, the
// text "10", null, a missing key and no answer do not.
TEST(DesktopServerControl, IsThisBuild) {
    struct Case {
        std::optional<Json> health;
        bool expected;
    };
    const std::vector<Case> cases = {
        {kBuild10, true},
        {Json{{"build", 10u}}, true},
        {Json{{"build", 10.0}}, true},
        {Json{{"build", 10.5}}, false},
        {Json{{"build", -10}}, false},
        {kBuild9, false},
        {kTextBuild, false},
        {kNoBuild, false},
        {Json{{"build", nullptr}}, false},
        {kNothing, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_this_build(c.health), c.expected) << (c.health ? c.health->dump() : "nothing");
}

// A wait is 30 seconds at 250 ms per round, so 30 x 4 = 120 probes follow the start or the stop
// request before giving up. For {9,9,9,N,N,10} the trace is p(9), S, then p(9) p(9) p(N) as the
// stop is seen, B, p(N) p(10). A failed stop request is not reported: waiting and starting go on
// as before.
TEST(DesktopServerControl, EnsureServer) {
    struct Case {
        const char* name;
        std::vector<std::optional<Json>> script;
        Status stop_answer;
        Status start_answer;
        Result<std::string> expected;
        std::string calls;
    };
    const Result<std::string> page = std::string("http://127.0.0.1:8642/");
    const std::vector<Case> cases = {
        {"this build answers: reused, nothing started", {kBuild10}, {}, {}, page, "p"},
        {"nothing answers: started, ready at the third probe",
         {kNothing, kNothing, kNothing, kBuild10}, {}, {}, page, "pBppp"},
        {"the new server may answer with any build", {kNothing, kBuild9}, {}, {}, page, "pBp"},
        {"nothing ever answers: 120 probes after the start",
         {kNothing}, {}, {},
         fail("the server did not answer within 30 seconds; see /home/me/logs/brindlecast.log"),
         "pB" + probes(120)},
        {"another build stops: asked, waited for, then ours started",
         {kBuild9, kBuild9, kBuild9, kNothing, kNothing, kBuild10}, {}, {}, page, "pSpppBpp"},
        {"a failed stop request changes nothing", {kBuild9, kNothing, kBuild10}, fail("the server refused"), {},
         page, "pSpBp"},
        {"another build never stops: 30 s of probes, nothing started",
         {kBuild9}, {}, {}, fail("a brindlecast server of build 9 is running and did not stop"),
         "pS" + probes(120)},
        {"an answer without a build is named null", {kNoBuild}, {}, {},
         fail("a brindlecast server of build null is running and did not stop"), "pS" + probes(120)},
        {"a build that is text is named as JSON", {kTextBuild}, {}, {},
         fail("a brindlecast server of build \"10\" is running and did not stop"), "pS" + probes(120)},
        {"a failed start is the command's failure", {kNothing}, {}, fail("could not start the server: Permission denied"),
         fail("could not start the server: Permission denied"), "pB"},
    };
    // Each case gets a fresh ScriptedServer, so the script index, the calls string and the pause
    // totals all start at zero.
    for (const auto& c : cases) {
        // Aggregate initialisation fills script, stop_answer and start_answer in declaration
        // order. The other fields keep their defaults.
        ScriptedServer server{c.script, c.stop_answer, c.start_answer};
        auto got = ensure_server(server.effects());
        // ASSERT ends the case when success and failure differ, before the wrong side of the
        // Result is read.
        ASSERT_EQ(got.ok(), c.expected.ok()) << c.name << (got ? *got : got.error());
        if (got) { EXPECT_EQ(*got, *c.expected) << c.name; }
        else EXPECT_EQ(got.error(), c.expected.error()) << c.name;
        EXPECT_EQ(server.calls, c.calls) << c.name;
        // Every probe that got an answer while waiting, and every unanswered one after the start, pauses 250 ms.
        EXPECT_EQ(server.paused, server.pauses * 250ms) << c.name;
    }
}

// wait_until_stopped makes at most seconds x 4 probes. It returns true at the first unanswered
// probe without pausing, and pauses after each answered one. With {9,9,N} that gives 3 probes and
// 2 pauses, and with 0 seconds nothing is probed and the result is false.
TEST(DesktopServerControl, WaitUntilStopped) {
    struct Case {
        std::vector<std::optional<Json>> script;
        int seconds;
        bool expected;
        int probes, pauses;
    };
    const std::vector<Case> cases = {
        {{kNothing}, 30, true, 1, 0},                      // already gone: seen at once
        {{kBuild9, kBuild9, kNothing}, 30, true, 3, 2},
        {{kBuild9}, 2, false, 8, 8},                        // seconds x 4 rounds
        {{kBuild9}, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        ScriptedServer server{c.script};
        EXPECT_EQ(wait_until_stopped(server.effects(), c.seconds), c.expected);
        EXPECT_EQ(server.probes, c.probes);
        EXPECT_EQ(server.pauses, c.pauses);
    }
}

// One probe first: no answer means nothing to stop and no request. Otherwise the stop request's
// failure text is returned unchanged. After a successful request it waits as in WaitUntilStopped,
// so {10,10,10,N} gives p, S and then three probes.
TEST(DesktopServerControl, ServerStop) {
    struct Case {
        const char* name;
        std::vector<std::optional<Json>> script;
        Status stop_answer;
        Status expected;
        std::string calls;
    };
    const std::vector<Case> cases = {
        {"nothing runs: done without a request", {kNothing}, {}, {}, "p"},
        {"stops after two probes", {kBuild10, kBuild10, kBuild10, kNothing}, {}, {}, "pSppp"},
        {"the request fails: its text", {kBuild10}, fail("the server is not answering (timeout)"),
         fail("the server is not answering (timeout)"), "pS"},
        {"never stops", {kBuild10}, {}, fail("the server did not stop within 30 seconds"), "pS" + probes(120)},
    };
    for (const auto& c : cases) {
        ScriptedServer server{c.script, c.stop_answer};
        Status got = server_stop(server.effects());
        ASSERT_EQ(got.ok(), c.expected.ok()) << c.name;
        if (!got) { EXPECT_EQ(got.error(), c.expected.error()) << c.name; }
        EXPECT_EQ(server.calls, c.calls) << c.name;
    }
}

}  // namespace
}  // namespace bc
