/*
 * Tests starting child processes through platform::start_child and the Child handle it returns.
 * The helpers build a `/bin/sh -c` spec and either run it in a coroutine that collects every
 * output line before awaiting the exit code, or start it directly on an io_context, turning a
 * start failure into an exception carrying its text. The tests cover descriptors a child may
 * inherit, output appended to a file with a working folder, environment and null input, start
 * errors, killing on drop, reaping while polling, and line callbacks on a thread pool.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "run_async.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace asio = boost::asio;
using platform::Child;
using platform::ChildSpec;

// The whole script is one argument after `-c`, so its quotes, redirections and `;` are read by the
// shell, not split here.
ChildSpec shell(const std::string& script) {
    ChildSpec spec;
    spec.args = {"/bin/sh", "-c", script};
    return spec;
}

// code stays -1 when wait yields no exit code.
struct Ran {
    int code = -1;
    std::vector<std::string> lines;
};

// Every output line is collected first and the exit code is awaited only after the output ends; a
// start failure becomes a runtime_error with the error text.
asio::awaitable<Ran> run_collecting(ChildSpec spec) {
    auto child = platform::start_child(co_await asio::this_coro::executor, spec);
    if (!child) throw std::runtime_error(child.error());
    Ran ran;
    co_await child->read_output_lines([&](std::string_view line) { ran.lines.emplace_back(line); });
    auto code = co_await child->wait();
    if (code) ran.code = *code;
    co_return ran;
}

// Same start as in the coroutine, but for tests that drive or never run an io_context; the Child
// is moved out of the result.
Child start(asio::io_context& io, const ChildSpec& spec) {
    auto child = platform::start_child(io.get_executor(), spec);
    if (!child) throw std::runtime_error(child.error());
    return std::move(child.value());
}

// Signal 0 only checks that the pid can be signalled; a zombie still passes, so false also means
// the process has been reaped.
bool process_exists(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Descriptors of ours that are not close-on-exec, as a library or another
// thread might leave them; one sits far above the rest.
struct LeakyDescriptors {
    // Five descriptors: /dev/null, both ends of a pipe, a socket and a duplicate at 200; a failed
    // call leaves -1 or a short list, which the test's checks refuse.
    std::vector<int> fds;
    LeakyDescriptors() {
        fds.push_back(::open("/dev/null", O_RDONLY));
        int p[2];
        if (::pipe(p) == 0) fds.insert(fds.end(), {p[0], p[1]});
        fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        // Descriptor 200 sits far above the others, so closing only a low, contiguous range in the
        // child would still leave it open.
        fds.push_back(::dup2(fds.front(), 200));
    }
    ~LeakyDescriptors() {
        for (int fd : fds) ::close(fd);
    }
    // A script that names each of them the child holds, then says "end".
    std::string probe() const {
        std::string list;
        for (int fd : fds) list += fmt::format(" {}", fd);
        // With fds 3 4 5 6 200 this reads `for fd in 3 4 5 6 200; ...`; `$$` is the child shell's
        // own pid, so each listed descriptor it holds prints "held N".
        return fmt::format("for fd in{}; do [ -e /proc/$$/fd/$fd ] && echo held $fd; done; echo end", list);
    }
};

TEST(ChildProcess, InheritsNoDescriptorButItsStandardOnes) {
    LeakyDescriptors leaky;
    ASSERT_EQ(leaky.fds.size(), 5u);
    // None may be 0, 1 or 2, which the child is meant to have.
    for (int fd : leaky.fds) ASSERT_GE(fd, 3);

    {
        SCOPED_TRACE("output piped");
        Ran ran = testing::run_async(run_collecting(shell(leaky.probe())));
        EXPECT_EQ(ran.code, 0);
        // Only "end" means the child held none of the five.
        EXPECT_EQ(ran.lines, std::vector<std::string>{"end"});
    }
    {
        SCOPED_TRACE("output to a file");
        testing::TempDir dir;
        auto log = platform::OutputFile::open_append(dir.path() / "out.log");
        ASSERT_TRUE(log) << log.error();
        ChildSpec spec = shell(leaky.probe());
        // The spec keeps a pointer, so log must outlive the run.
        spec.output = &*log;
        EXPECT_EQ(testing::run_async(run_collecting(spec)).code, 0);
        EXPECT_EQ(testing::read_file(dir.path() / "out.log"), "end\n");
    }
}

TEST(ChildProcess, DroppingTheHandleKillsARunningChild) {
    asio::io_context io;
    std::int64_t pid;
    {
        Child child = start(io, shell("sleep 30"));
        pid = child.id();
        ASSERT_TRUE(process_exists(pid));
    }
    // Leaving the block destroyed the handle; as a zombie would still exist, this shows it was
    // both killed and reaped.
    EXPECT_FALSE(process_exists(pid));
}

TEST(ChildProcess, RunningPollReapsAndKeepsTheExitCode) {
    asio::io_context io;
    std::optional<Child> slot;
    // An empty slot counts as not running.
    EXPECT_FALSE(platform::child_running(slot));

    slot.emplace(start(io, shell("sleep 30")));
    EXPECT_TRUE(platform::child_running(slot));

    // Replacing the sleeping child destroys its handle, which kills it.
    slot.emplace(start(io, shell("exit 7")));
    const auto pid = slot->id();
    // Polls every 5 ms for up to 10 s until the poll sees the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platform::child_running(slot) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EXPECT_EQ(slot->exit_code(), 7);
    // waitpid gives -1 because the poll already reaped the process.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1) << "not reaped";
    EXPECT_FALSE(platform::child_running(slot));
}

TEST(ChildProcess, OutputAppendedWithFolderEnvironmentAndNoInput) {
    testing::TempDir dir;
    // The inherited value must lose to the one in spec.env.
    testing::ScopedEnv inherited("BC_TEST_VALUE", "inherited");
    // The file starts with "old", so the output must be appended, not overwrite it.
    testing::write_file(dir.path() / "out.log", "old\n");
    auto log = platform::OutputFile::open_append(dir.path() / "out.log");
    ASSERT_TRUE(log) << log.error();

    // `cat` ends at once only when its input is the null device.
    ChildSpec spec = shell("pwd; echo \"$BC_TEST_VALUE\"; cat; echo err >&2");
    spec.working_dir = dir.path();
    spec.env = {{"BC_TEST_VALUE", "given"}};
    spec.input = platform::ChildInput::Null;
    spec.output = &*log;

    EXPECT_EQ(testing::run_async(run_collecting(spec)).code, 0);
    // Expected file: old, then the working folder from pwd, then the spec's value, then stderr's
    // "err", all in one file in order.
    EXPECT_EQ(testing::read_file(dir.path() / "out.log"), fmt::format("old\n{}\ngiven\nerr\n", dir.path().string()));
}

// The three cases are a program not found, a missing working folder and a file with mode 0644 that
// cannot be executed.
TEST(ChildProcess, StartFailuresGiveTheSystemText) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "plain", "#!/bin/sh\n");
    ::chmod((dir.path() / "plain").c_str(), 0644);

    struct Case { std::vector<std::string> args; std::string working_dir; std::string error; };
    const Case cases[] = {
        {{"no-such-program-bc"}, "", "No such file or directory"},
        {{"/bin/true"}, (dir.path() / "missing").string(), "No such file or directory"},
        {{(dir.path() / "plain").string()}, "", "Permission denied"},
    };
    asio::io_context io;
    for (const Case& c : cases) {
        ChildSpec spec;
        spec.args = c.args;
        spec.working_dir = c.working_dir;
        // The io_context is never run: start failures are reported at once.
        auto child = platform::start_child(io.get_executor(), spec);
        ASSERT_FALSE(child) << c.args[0];
        EXPECT_EQ(child.error(), c.error) << c.args[0];
    }
}

// Each of stdout and stderr gets 2000 lines, 4000 callbacks in all.
TEST(ChildProcess, LinesOfBothStreamsNeverOverlapOnAThreadPool) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> count{0};
    auto task = [&]() -> asio::awaitable<int> {
        ChildSpec spec = shell("i=0; while [ $i -lt 2000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done");
        auto child = platform::start_child(co_await asio::this_coro::executor, spec);
        if (!child) throw std::runtime_error(child.error());
        co_await child->read_output_lines([&](std::string_view) {
            // fetch_add returns the count before it, so a nonzero value means another callback was
            // still running; the yield widens that window.
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::this_thread::yield();
            inside.fetch_sub(1);
            ++count;
        });
        auto code = co_await child->wait();
        co_return code ? *code : -1;
    };
    // The task runs on a pool of 4 threads, so the two streams could be read on different threads.
    EXPECT_EQ(testing::run_on_pool(task(), 4), 0);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(count, 4000);
}

}  // namespace
}  // namespace bc
