/*
 * Runs supervise() on a temporary home whose logs folder is made first, with the server command
 * replaced by a /bin/sh script, and checks what supervise returns, what it writes to
 * brindlecast.log and to stderr, and which environment each start of the server sees. The fixture
 * sets BRINDLECAST_QUIET to 1 for every test. The tests cover a restart on exit code 75, how exit
 * codes map to the result, giving up after repeated crashes, death by a signal, passing SIGTERM on
 * to the server, and a program that cannot start.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include "cli/supervisor.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

class Supervisor : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(home.path() / "logs"); }
    // The stand-in server is a shell script.
    int run(const std::string& script, std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
        // SuperviseOptions takes the program, its arguments and a pause; the 10 ms default keeps
        // the crash tests quick.
        return supervise(home.path(), SuperviseOptions{"/bin/sh", {"-c", script}, pause});
    }
    std::string log() const { return read_file(home.path() / "logs" / "brindlecast.log"); }
    TempDir home;
    ScopedEnv quiet{"BRINDLECAST_QUIET", "1"};
};

// The script appends one line per start and exits 75 until the file has four lines, so there are
// three restarts and then a clean exit. The one-hour pause still lets the test finish, so a
// restart after code 75 does not wait for the pause. The first start sees BRINDLECAST_NO_BROWSER
// unset, and later starts see it as 1. Each restart logs one "server: restarting" line, and
// nothing is called unexpected.
TEST_F(Supervisor, RestartsAtOnceAndMarksLaterStarts) {
    const auto dir = home.path().string();
    // Exits 75 three times, then 0; records what each start saw.
    const std::string script = "echo \"${BRINDLECAST_NO_BROWSER-unset} $BRINDLECAST_WORKER $BRINDLECAST_HOME\" >> " +
                               dir + "/starts; [ $(wc -l < " + dir + "/starts) -lt 4 ] && exit 75; exit 0";
    EXPECT_EQ(run(script, std::chrono::hours(1)), 0);
    const std::string h = home.path().string();
    EXPECT_EQ(read_file(home.path() / "starts"),
              "unset 1 " + h + "\n1 1 " + h + "\n1 1 " + h + "\n1 1 " + h + "\n");
    const std::string l = log();
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 3);
    EXPECT_NE(l.find("server: restarting"), std::string::npos);
    EXPECT_EQ(l.find("unexpectedly"), std::string::npos);
}

TEST_F(Supervisor, EndCodes) {
    struct Case { const char* script; int code; };
    // Exit code 0 comes back as 0, and the nonzero code 3 comes back as 1.
    for (Case c : {Case{"exit 0", 0}, Case{"exit 3", 1}}) {
        EXPECT_EQ(run(c.script), c.code) << c.script;
    }
    EXPECT_EQ(log(), "");  // nothing of its own for either
}

// Each start exits 1 at once, so all six crashes fall inside the window and each log line says
// "after 0 s". The last line still says it is starting again, even though supervise then gives up
// and returns 1.
TEST_F(Supervisor, GivesUpAtTheSixthCrash) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run("exit 1"), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "the server crashed 6 times in 5 minutes; giving up (see " +
                       (home.path() / "logs" / "brindlecast.log").string() + ")\n");
    const std::string l = log();
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 6);  // the sixth crash is logged too
    EXPECT_TRUE(std::regex_search(l, std::regex("server: stopped unexpectedly \\(exit code 1\\) after 0 s; "
                                                 "starting it again\n$")));
}

TEST_F(Supervisor, DeathBySignalIsACrash) {
    const auto marker = (home.path() / "ran").string();
    // Killed by a signal the first time, then a clean stop.
    EXPECT_EQ(run("if [ -e " + marker + " ]; then exit 0; fi; touch " + marker + "; kill -9 $$"), 0);
    EXPECT_NE(log().find("server: stopped unexpectedly (signal 9)"), std::string::npos) << log();
}

// SIGTERM to the supervisor reaches the server, which stops; nothing restarts it.
TEST_F(Supervisor, TerminationIsPassedOnAndEndsTheLoop) {
    const auto marker = home.path() / "up";
    // The thread waits for the marker file, which the script creates only after its TERM trap is
    // set. It then raises SIGTERM in this process, where supervise runs.
    std::thread killer([&] {
        while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::raise(SIGTERM);
    });
    const std::string script = "trap 'echo stopped >> " + marker.string() + "; exit 0' TERM; touch " +
                               marker.string() + "; while :; do sleep 0.05; done";
    EXPECT_EQ(run(script), 0);
    killer.join();
    // touch leaves the marker empty, so its whole text comes from the trap. That shows the server
    // got the signal and was not started again.
    EXPECT_EQ(read_file(marker), "stopped\n");
}

TEST_F(Supervisor, ChildThatCannotStart) {
    ::testing::internal::CaptureStderr();
    // The program path does not exist, so the start fails, supervise returns 1 and stderr begins
    // with the start error.
    int code = supervise(home.path(), SuperviseOptions{home.path() / "missing", {}, std::chrono::milliseconds(1)});
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("error: could not start the server: "));
}

}  // namespace
}  // namespace bc
