/*
 * Tests run_with_lines, which runs a program and passes each line of its output to a callback. In
 * every case here the first line passed is "$ " and the arguments joined by spaces. On a failing
 * exit the Status error is "<program> failed:" followed by the last fifteen lines of both streams
 * in arrival order. Further cases cover line ends, output that is not UTF-8, the pip cache
 * variable and the stall limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "run_async.hpp"
#include "runtime/run_lines.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

struct Outcome {
    Status status;
    std::vector<std::string> lines;
};

// run_async waits for the result of run_with_lines, while the callback appends each line to the
// outcome.
Outcome run(std::vector<std::string> args) {
    Outcome r;
    r.status = testing::run_async(run_with_lines(std::move(args), [&](std::string_view l) { r.lines.emplace_back(l); }));
    return r;
}

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Joins the range with "\n" between items and none at the end; an empty range gives "".
std::string joined(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
    std::string out;
    for (auto it = from; it != to; ++it) out += (it == from ? "" : "\n") + *it;
    return out;
}

TEST(RunWithLines, FailureKeepsTheLastFifteenLinesOfBothStreamsInArrivalOrder) {
    // 40 lines, taking turns between the streams, then a failing exit.
    const std::string script =
        "i=1; while [ $i -le 20 ]; do echo out$i; sleep 0.005; echo err$i >&2; sleep 0.005; i=$((i+1)); done; exit 3";
    // The sleeps between the echoes keep the arrival order of the two streams settled. This yields
    // 40 lines plus the command line, 41 in all. The last 15 are out13 to err20, so both out20 and
    // err20 are kept.
    Outcome r = run(sh(script));

    ASSERT_EQ(r.lines.size(), 41u);
    EXPECT_EQ(r.lines.front(), "$ /bin/sh -c " + script);
    ASSERT_FALSE(r.status);
    const std::string expected = "/bin/sh failed:\n" + joined(r.lines.end() - 15, r.lines.end());
    EXPECT_EQ(r.status.error(), expected);
    // Both streams really took part in what was kept.
    EXPECT_NE(expected.find("out20"), std::string::npos);
    EXPECT_NE(expected.find("err20"), std::string::npos);
}

TEST(RunWithLines, Outcomes) {
    struct Case { std::vector<std::string> args; std::vector<std::string> lines; std::optional<std::string> error; };
    // exit 1 with no output gives the header and an empty tail. A program that cannot be started
    // gives its name and the system error text, with no "failed:" header. Death by signal counts
    // as failure.
    const Case cases[] = {
        {sh("echo fine"), {"$ /bin/sh -c echo fine", "fine"}, std::nullopt},
        {sh("exit 1"), {"$ /bin/sh -c exit 1"}, "/bin/sh failed:\n"},
        {{"no-such-program-bc", "--flag"}, {"$ no-such-program-bc --flag"},
         "no-such-program-bc: No such file or directory"},
        {sh("kill -9 $$"), {"$ /bin/sh -c kill -9 $$"}, "/bin/sh failed:\n"},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.lines, c.lines) << c.args.back();
        if (c.error) {
            ASSERT_FALSE(r.status) << c.args.back();
            EXPECT_EQ(r.status.error(), *c.error);
        } else {
            EXPECT_TRUE(r.status) << r.status.error();
        }
    }
}

TEST(RunWithLines, LineEnds) {
    // CR LF and LF end lines, a lone CR does not, and a last line without a line end counts.
    Outcome r = run(sh("printf 'a\\r\\nb\\n\\nc\\rd\\ne'"));
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"$ /bin/sh -c printf 'a\\r\\nb\\n\\nc\\rd\\ne'", "a", "b", "", "c\rd", "e"}));
}

TEST(RunWithLines, ALineThatIsNotUtf8EndsOnlyItsStream) {
    // The byte \377 is never valid in UTF-8. Standard output therefore ends after "ok" and "lost"
    // is never delivered, while standard error still delivers "e2" 100 ms later. The lines are
    // sorted because the two streams interleave.
    Outcome r = run(sh("printf 'ok\\n\\377\\nlost\\n'; printf 'e1\\n' >&2; sleep 0.1; printf 'e2\\n' >&2"));
    std::vector<std::string> seen(r.lines.begin() + 1, r.lines.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"e1", "e2", "ok"}));
}

// remember_pip_cache_dir replaces the inherited PIP_CACHE_DIR for later commands, and a second
// call leaves the first value in place.
TEST(RunWithLines, PipCacheFolderIsTheFirstOneGiven) {
    const auto cache_seen = [] { return run(sh("echo \"cache=$PIP_CACHE_DIR\"")).lines.at(1); };
    testing::ScopedEnv outer("PIP_CACHE_DIR", "/outer");
    EXPECT_EQ(cache_seen(), "cache=/outer");
    remember_pip_cache_dir("/first/pip-cache");
    remember_pip_cache_dir("/second/pip-cache");
    EXPECT_EQ(cache_seen(), "cache=/first/pip-cache");
}

TEST(RunWithLines, AQuietCommandIsStoppedAtTheStallLimitUnlessItMovesData) {
    testing::ScopedEnv limit("BRINDLECAST_SETUP_STALL_SECONDS", "1");
    struct Case { const char* what; std::vector<std::string> args; bool stalled; };
    // A command passes while it keeps printing lines or keeps reading data. With neither for the
    // one-second limit it is stopped, and the error keeps the lines printed so far.
    const Case cases[] = {
        // The sleep below the shell holds the output open: it is stopped too.
        {"silent", sh("echo started; sleep 60; echo late"), true},
        {"a line now and then", sh("i=0; while [ $i -lt 8 ]; do echo $i; sleep 0.4; i=$((i+1)); done"), false},
        {"reading without a word",
         {"/usr/bin/python3", "-c",
          "import time\nfor i in range(12):\n    open('/dev/zero', 'rb').read(100000); time.sleep(0.25)"},
         false},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        Outcome r = run(c.args);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.stalled) {
            ASSERT_FALSE(r.status) << c.what;
            EXPECT_EQ(r.status.error(), "/bin/sh printed nothing and moved no data for 1 second; stopped it:\nstarted")
                << c.what;
            // A loose bound, well below the 60-second sleep, showing the command was cut short.
            EXPECT_LT(took, std::chrono::seconds(20)) << c.what;
        } else {
            EXPECT_TRUE(r.status) << c.what << ": " << r.status.error();
        }
    }
}

}  // namespace
}  // namespace bc
