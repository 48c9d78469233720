// The entry's choice between the command line and the window, and the old
// copies it ends before the window opens.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "desktop/app_start.hpp"
#include "platform/processes.hpp"
#include "run_program.hpp"

// environ is handed to posix_spawn, so the spawned shell gets this process's environment.
extern char** environ;

namespace bc {
namespace {

using namespace std::chrono_literals;

// Only an argument starting with "-psn_" (even "-psn_" alone) keeps the window; "-psn" and an
// empty argument are the command line.
TEST(DesktopAppStart, ChooseMode) {
    struct Case {
        std::vector<std::string> args;
        AppMode expected;
    };
    const std::vector<Case> cases = {
        {{}, AppMode::Window},
        {{"brindlecast"}, AppMode::Window},
        {{"brindlecast", "-psn_0_12345"}, AppMode::Window},
        {{"brindlecast", "-psn_"}, AppMode::Window},
        {{"brindlecast", "-psn"}, AppMode::CommandLine},
        {{"brindlecast", "serve"}, AppMode::CommandLine},
        {{"brindlecast", "--help"}, AppMode::CommandLine},
        {{"brindlecast", "status"}, AppMode::CommandLine},
        {{"brindlecast", ""}, AppMode::CommandLine},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_mode(c.args), c.expected) << (c.args.size() > 1 ? c.args[1] : "(no argument)");
}

TEST(DesktopAppStart, StopOldInstances) {
    // The log expected below names build 10 as the starting one, so build9 is another build.
    const Json build10 = {{"app", "brindlecast"}, {"build", 10}, {"pid", 4242}};
    const Json build9 = {{"app", "brindlecast"}, {"build", 9}, {"pid", 4242}};
    struct Case {
        const char* name;
        std::vector<std::optional<Json>> script;  // probe answers, the last repeating
        bool stopped;                             // what ending the copies reports
        bool stop_called;
        bool logged;
        int probes;
    };
    // In the second case probes one and two say build 9 and the third finds nothing, so 3 probes;
    // in the third the first probe plus 40 after ending the copy makes 41; in the last nothing
    // answers, ending reports false, and no further probe follows.
    const std::vector<Case> cases = {
        {"this build answers: it is reused, nothing ended", {build10}, true, false, false, 1},
        {"another build: ended, logged, waited for", {build9, build9, std::nullopt}, true, true, true, 3},
        {"another build that keeps answering: 40 probes, then on", {build9}, true, true, true, 41},
        {"nothing answers and nothing ended: no log, no wait", {std::nullopt}, false, true, false, 1},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        int probes = 0, pauses = 0;
        bool stop_called = false;
        std::optional<Json> handed;
        std::vector<std::string> logs;
        OldInstanceEffects fx;
        fx.probe = [&] {
            ++probes;
            // The index is clamped to the last entry, so the last answer repeats for every later
            // probe.
            return c.script.at(std::min(next++, c.script.size() - 1));
        };
        // Records what it was given and answers with the case's result.
        fx.stop_own = [&](const std::optional<Json>& health) {
            stop_called = true;
            handed = health;
            return c.stopped;
        };
        fx.log = [&](const std::string& line) { logs.push_back(line); };
        fx.pause = [&](std::chrono::milliseconds d) {
            // Every wait between probes is 250 ms; the number of pauses is counted but not
            // checked.
            EXPECT_EQ(d, 250ms);
            ++pauses;
        };
        stop_old_instances(fx);
        EXPECT_EQ(stop_called, c.stop_called) << c.name;
        if (stop_called) {
            EXPECT_EQ(handed, c.script.front()) << c.name;  // the first probe's answer, with its pid
        }
        EXPECT_EQ(probes, c.probes) << c.name;
        if (c.logged)
            EXPECT_EQ(logs, std::vector<std::string>{
                                "app: build 10 started; the running copy of another build was stopped"})
                << c.name;
        else
            EXPECT_TRUE(logs.empty()) << c.name;
    }
}

// A shell with two sleeping children, as a server with its worker.
pid_t start_tree() {
    // The shell stays the parent of both sleeps and waits on them.
    const char* argv[] = {"/bin/sh", "-c", "sleep 60 & sleep 60 & wait", nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

std::vector<std::int64_t> children_of(std::int64_t pid) {
    std::vector<std::int64_t> out;
    // Scans /proc for processes whose parent is pid.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Entries such as "self" are not pids.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (platform::own_parent_process(std::stoll(name)) == pid) out.push_back(std::stoll(name));
    }
    return out;
}

bool gone(std::int64_t pid) {
    // A killed child of ours stays a zombie until reaped; others vanish.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file means the process no longer exists.
    if (!std::getline(stat, line)) return true;
    // The state follows the last ')' and a space, as the name in brackets may hold ')'; e.g. "123
    // (sleep) Z 1" gives "Z", a zombie, counted as gone.
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST(DesktopAppStart, KillProcessTreeEndsTheProcessAndItsChildren) {
    const pid_t shell = start_tree();
    std::vector<std::int64_t> kids;
    // Waits up to 5 s until the shell has both children; kids keeps the last list read.
    ASSERT_TRUE(testing::eventually([&] { return (kids = children_of(shell)).size() == 2; }, 5s));
    EXPECT_EQ(platform::own_parent_process(shell), ::getpid());
    // Each child is a copy of the shell until it has become `sleep`.
    EXPECT_TRUE(testing::eventually(
        [&] { return platform::same_executable(kids[0], kids[1]) && !platform::same_executable(shell, kids[0]); },
        5s));

    EXPECT_TRUE(platform::kill_process_tree(shell));
    int status = 0;
    // Reaping the shell shows it was ended by SIGKILL.
    ASSERT_EQ(waitpid(shell, &status, 0), shell);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The sleeps are not ours to reap, so each may linger as a zombie or vanish; gone accepts
    // both.
    for (auto kid : kids) EXPECT_TRUE(testing::eventually([&] { return gone(kid); }, 5s)) << kid;
}

TEST(DesktopAppStart, NeverEndsItselfOrWhatIsGone) {
    // Refused: this process itself, 0 and -1, which kill treats as a group and all processes.
    EXPECT_FALSE(platform::kill_process_tree(::getpid()));
    EXPECT_FALSE(platform::kill_process_tree(0));
    EXPECT_FALSE(platform::kill_process_tree(-1));
    const std::uint16_t nothing = testing::free_port_pair();
    EXPECT_FALSE(stop_server_processes(std::nullopt, nothing).stopped);
    // A health answer without a pid ends nothing.
    EXPECT_FALSE(stop_server_processes(Json{{"app", "brindlecast"}, {"build", 9}}, nothing).stopped);  // no pid reported
    // An answer without "app" claiming this test's own pid is left alone, and the text names the
    // address and port.
    const OldServerStop self = stop_server_processes(Json{{"build", 9}, {"pid", ::getpid()}}, nothing);
    EXPECT_FALSE(self.stopped);
    EXPECT_EQ(self.left_alone, fmt::format("something other than a brindlecast server listens on 127.0.0.1:{}; it "
                                           "was left alone",
                                           nothing));
}

}  // namespace
}  // namespace bc
