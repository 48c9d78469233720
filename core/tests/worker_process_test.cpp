// The worker's start, stop and requests against the stand-in worker: a real
// process that speaks the worker's protocol, run where the runtime's Python is.

#include <gtest/gtest.h>

#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "http_client.hpp"
#include "platform/platform.hpp"
#include "runtime/setup.hpp"
#include "runtime/worker_process.hpp"
#include "server/routes.hpp"
#include "run_async.hpp"
#include "stand_in_worker.hpp"
#include "temp_home.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// As every user starts it: under the slot's lock.
asio::awaitable<Status> locked_ensure(WorkerSlot& slot, fs::path home, BlockingPool& pool, WorkerProbes probes) {
    // The guard holds the slot's mutex for the entire ensure_worker call and is released when the
    // coroutine ends.
    auto guard = co_await slot.mutex.lock();
    co_return co_await ensure_worker(slot, std::move(home), pool, probes);
}

// A home with a stand-in runtime and a slot of its own; the slot's worker is
// stopped before the run time it was started on goes away.
struct WorkerHome {
    // Members are initialised in declaration order. home, and then layout, are built from dir, so
    // dir must come before them.
    testing::ScopedEnv quiet{"BRINDLECAST_QUIET", "1"};
    testing::TempDir dir;
    fs::path home = dir.path();
    HomeLayout layout{home};
    asio::io_context io;
    BlockingPool pool{2};
    // The slot is held through a pointer so that a case can drop it and watch the worker die.
    std::unique_ptr<WorkerSlot> slot = std::make_unique<WorkerSlot>();

    explicit WorkerHome(std::string_view mode = "serve") {
        testing::install_runtime_python(home, testing::stand_in_worker_command(mode));
        slot->port = testing::free_port();
    }
    ~WorkerHome() {
        // The check on slot is needed because a case may already have reset it. The worker is
        // stopped through io before the pool is joined and before dir, the home, is removed.
        if (slot) run(lock_and_stop_worker(*slot));
        slot.reset();
        pool.join();
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // Drives the awaitable on this home's io_context until it completes, then returns its
        // result.
        return testing::run_on(io, std::move(task));
    }
    Status ensure(WorkerProbes probes = {}) { return run(locked_ensure(*slot, home, pool, probes)); }
    void stop() { run(lock_and_stop_worker(*slot)); }
    Result<Json> request(std::string path, Json body, std::chrono::milliseconds timeout = 5s) {
        return run(worker_request(pool, worker_endpoint(*slot), std::move(path), std::move(body), timeout));
    }
    // Returns -1 when the slot holds no child process.
    std::int64_t pid() const { return slot->child ? slot->child->id() : -1; }
    std::string server_log() const { return testing::read_file(layout.log()); }
    std::string worker_log() const { return testing::read_file(layout.worker_log()); }
};

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches are counted. For
    // example, "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Waits a little for something another process does.
template <class Pred>
bool eventually(Pred pred) {
    // Makes up to 100 tries 20 ms apart, about two seconds in all, then one final check.
    for (int i = 0; i < 100; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

TEST(WorkerStart, StartsOnceWithTheWorkersCommandLineAndLogs) {
    WorkerHome w;
    ASSERT_TRUE(w.ensure()) << w.worker_log();
    const std::int64_t pid = w.pid();
    EXPECT_TRUE(testing::process_exists(pid));
    EXPECT_TRUE(worker_running(*w.slot));
    // Exactly one start line is expected, naming the slot's port.
    EXPECT_EQ(count_of(w.server_log(), fmt::format("worker: started on port {}\n", w.slot->port)), 1);
    EXPECT_TRUE(fs::is_regular_file(w.layout.runtime() / "worker.py"));

    // The worker's own output lands in worker.log, with the arguments it was given.
    const std::string log = w.worker_log();
    EXPECT_NE(log.find(fmt::format("stand-in worker: script {} port {} home {} parent {}\n",
                                   (w.layout.runtime() / "worker.py").string(), w.slot->port, w.home.string(),
                                   platform::process_id())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("stand-in worker: folder {} input /dev/null secret 64\n",
                                   fs::canonical(w.layout.runtime()).string())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("stand-in worker: listening on {}", w.slot->port)), std::string::npos);
    EXPECT_EQ(w.slot->secret.size(), 64u);

    auto health = w.request("/count", Json::object());
    ASSERT_TRUE(health) << health.error();
    const Json probes = (*health)["health"];
    EXPECT_GE(probes, 1);

    // A running worker is taken as it is: no new process, no probe, no log line.
    ASSERT_TRUE(w.ensure());
    EXPECT_EQ(w.pid(), pid);
    // An unchanged probe count shows that the second ensure never probed.
    EXPECT_EQ(w.request("/count", Json::object()).value()["health"], probes);
    EXPECT_EQ(count_of(w.server_log(), "worker: started on port"), 1);
}

TEST(WorkerStart, WorkerHoldsNoneOfOurDescriptors) {
    WorkerHome w;
    // A listening socket that is not close-on-exec, as a server's might be.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_TRUE(w.ensure()) << w.worker_log();

    // Maps each descriptor in /proc/PID/fd to its link target. For the worker, 0–2 are skipped
    // because they are checked separately below.
    auto targets = [](std::int64_t pid, bool skip_standard) {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
            if (skip_standard && std::stoi(entry.path().filename().string()) <= 2) continue;
            std::error_code ec;
            fs::path target = fs::read_symlink(entry.path(), ec);
            if (!ec) out.insert(target.string());
        }
        return out;
    };
    const std::set<std::string> ours = targets(::getpid(), false);
    // Confirms that our own listener shows up in our set, so that finding nothing in the worker
    // means something.
    ASSERT_TRUE(ours.count(fs::read_symlink(fmt::format("/proc/self/fd/{}", listener)).string()));
    for (const std::string& held : targets(w.pid(), true))
        if (held.starts_with("socket:") || held.starts_with("pipe:") || held.starts_with("anon_inode:")) {
            EXPECT_FALSE(ours.count(held)) << "the worker holds our " << held;
        }
    // Its output goes to the log and nothing else of ours.
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", w.pid())), w.layout.worker_log());
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/2", w.pid())), w.layout.worker_log());
    ::close(listener);
}

// A program that took the worker's port first gets no connection of ours, so
// neither the secret nor a request: the worker serves on a socket the server
// opened itself, on a free port.
TEST(WorkerStart, AProgramOnTheWorkersPortGetsNothing) {
    WorkerHome w;
    // The squatter is non-blocking, so the accept below returns at once instead of waiting.
    int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(squatter, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(w.slot->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter, 16), 0);

    ASSERT_TRUE(w.ensure()) << w.worker_log();
    const WorkerEndpoint endpoint = worker_endpoint(*w.slot);
    // The worker was given a port other than the one taken, and requests go to that new port.
    EXPECT_NE(endpoint.port, w.slot->port);
    auto echo = w.request("/echo", Json{{"job", 1}});
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ((*echo)["body"], (Json{{"job", 1}}));
    EXPECT_NE(w.worker_log().find(fmt::format("stand-in worker: listening on {}", endpoint.port)), std::string::npos);
    // Nothing ever knocked at the squatter's door.
    EXPECT_LT(::accept(squatter, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(squatter);
}

TEST(WorkerStart, HowTheHealthWaitEnds) {
    // Eight probes 250 ms apart, each allowed 2 s, keep the failing cases short.
    const WorkerProbes quick{.count = 8, .pause = 250ms, .timeout = 2000ms};
    struct Case {
        const char* mode;
        bool ok;
        bool running_after;
    };
    // Only the "die" mode leaves no running worker behind. The other failures leave the process
    // alive.
    const Case cases[] = {
        {"serve", true, true},
        {"slow", true, true},        // probes before it listens are not answered
        {"health500", false, true},  // only a success from our worker counts, not any JSON
        {"mute", false, true},       // nor a body that is not JSON
        {"die", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        WorkerHome w(c.mode);
        Status started = w.ensure(quick);
        EXPECT_EQ(started.ok(), c.ok);
        EXPECT_EQ(worker_running(*w.slot), c.running_after);
        if (std::string_view(c.mode) == "health500") {
            EXPECT_EQ(started.error(), "the Python worker did not answer within 2 minutes");
        }
        if (std::string_view(c.mode) == "mute") {
            EXPECT_EQ(started.error(), "the Python worker did not answer within 2 minutes");
            // The unanswered worker stays and is trusted next time, without a probe.
            const std::int64_t pid = w.pid();
            ASSERT_TRUE(w.ensure(quick));
            EXPECT_EQ(w.pid(), pid);
        }
        if (std::string_view(c.mode) == "die") {
            EXPECT_EQ(started.error(), fmt::format("the Python worker stopped while starting (see {})",
                                                   w.layout.worker_log().string()));
            EXPECT_NE(w.worker_log().find("stand-in worker: cannot listen, giving up"), std::string::npos);
        }
    }
}

TEST(WorkerStart, RefusalsStartNothing) {
    struct Case {
        const char* name;
        std::function<void(WorkerHome&)> spoil;
        std::string error;
    };
    const Case cases[] = {
        {"no ready marker",
         [](WorkerHome& w) { fs::remove(w.layout.runtime() / "venv" / kReadyMarker); },
         std::string(kRuntimeNotSetUpText)},
        {"no port after 65535", [](WorkerHome& w) { w.slot->port = 0; },
         "no port is left for the Python worker: the server uses the last one (65535)"},
        {"python not executable", [](WorkerHome& w) { fs::permissions(python_exe_path(w.home), fs::perms::owner_read); },
         "could not start the Python worker: Permission denied"},
        {"worker file not writable", [](WorkerHome& w) { fs::create_directories(w.layout.runtime() / "worker.py"); },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerHome w;
        c.spoil(w);
        Status started = w.ensure();
        ASSERT_FALSE(started);
        if (!c.error.empty()) { EXPECT_EQ(started.error(), c.error); }
        else EXPECT_NE(started.error().find("worker.py"), std::string::npos) << started.error();
        // No refusal may leave a child behind or create the server log.
        EXPECT_FALSE(w.slot->child);
        EXPECT_FALSE(fs::exists(w.layout.log()));
    }
}

TEST(WorkerStart, NothingWrittenWithoutTheRuntime) {
    WorkerHome w;
    // Without the venv's ready marker, neither worker.py nor worker.log may be written.
    fs::remove(w.layout.runtime() / "venv" / kReadyMarker);
    ASSERT_FALSE(w.ensure());
    EXPECT_FALSE(fs::exists(w.layout.runtime() / "worker.py"));
    EXPECT_FALSE(fs::exists(w.layout.worker_log()));
}

TEST(WorkerStop, EndsTheProcessAndEmptiesTheSlot) {
    WorkerHome w;
    w.stop();  // an empty slot: nothing to do
    ASSERT_TRUE(w.ensure());
    const std::int64_t pid = w.pid();
    w.stop();
    EXPECT_FALSE(w.slot->child);
    EXPECT_FALSE(testing::process_exists(pid));
    EXPECT_FALSE(worker_running(*w.slot));
    // A request to a stopped worker fails with the "not running any more" text and does not try to
    // reach the port.
    auto after = w.request("/count", Json::object());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(),
              "the Python worker is not answering: it is not running any more (Server → Logs shows worker.log); try "
              "again to start it");
}

TEST(WorkerStop, ACrashedWorkerIsReplacedAndItsFilesWrittenAgain) {
    WorkerHome w;
    ASSERT_TRUE(w.ensure());
    const std::int64_t first = w.pid();
    // SIGKILL gives the worker no chance to clean up. The eventually loop then waits until the
    // slot notices the exit.
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !worker_running(*w.slot); }));
    // Removing worker.py shows that a new start writes it out again.
    fs::remove(w.layout.runtime() / "worker.py");

    ASSERT_TRUE(w.ensure()) << w.worker_log();
    EXPECT_NE(w.pid(), first);
    EXPECT_TRUE(fs::is_regular_file(w.layout.runtime() / "worker.py"));
    EXPECT_EQ(count_of(w.server_log(), "worker: started on port"), 2);

    // Stopping a worker that has already ended only lets its handle go.
    ASSERT_EQ(::kill(static_cast<pid_t>(w.pid()), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !worker_running(*w.slot); }));
    w.stop();
    EXPECT_FALSE(w.slot->child);
}

TEST(WorkerStop, DroppingTheSlotKillsTheWorker) {
    WorkerHome w;
    ASSERT_TRUE(w.ensure());
    const std::int64_t pid = w.pid();
    // Destroying the slot alone is enough to end the worker process.
    w.slot.reset();
    EXPECT_FALSE(testing::process_exists(pid));
}

TEST(WorkerLocks, StartsAreSerialisedAndALookNeverWaitsForOne) {
    WorkerHome w("slow");  // listens after a second
    // Two ready_worker calls run on the same io_context against a worker that is slow to listen.
    // The runner thread runs io until both calls have finished.
    std::optional<Result<WorkerEndpoint>> a, b;
    std::atomic<int> ended = 0;
    auto start = [&](std::optional<Result<WorkerEndpoint>>& into) -> asio::awaitable<void> {
        into.emplace(co_await ready_worker(*w.slot, w.home, w.pool));
        ++ended;
    };
    asio::co_spawn(w.io, start(a), asio::detached);
    asio::co_spawn(w.io, start(b), asio::detached);
    std::thread runner([&] { w.io.run(); });

    // The state's look sees the starting worker while the start still waits for it.
    EXPECT_TRUE(eventually([&] { return worker_running(*w.slot); }));
    EXPECT_EQ(ended, 0);

    runner.join();
    ASSERT_TRUE(a && *a) << a->error();
    ASSERT_TRUE(b && *b) << b->error();
    // Both callers get the same endpoint, and the log holds a single start line: the second caller
    // reused the first start.
    EXPECT_EQ((*a)->port, (*b)->port);
    EXPECT_EQ((*a)->secret, (*b)->secret);
    EXPECT_EQ(count_of(w.server_log(), "worker: started on port"), 1);
}

TEST(WorkerLocks, TheStateRouteAnswersWhileTheWorkerStarts) {
    testing::TestServer server(testing::app_routes_with_worker_start());
    const fs::path home = server.state().home;
    testing::install_runtime_python(home, testing::stand_in_worker_command("slow"));
    server.state().worker->port = testing::free_port();
    auto key = create_access_key(home, "friend");
    ASSERT_TRUE(key) << key.error();

    // The start route is called on another thread. The state route is then asked, using an access
    // key, while that start still waits for the slow worker.
    auto start = std::async(std::launch::async, [&] {
        return testing::http_request(server.port(), "POST", "/test/worker", {{"x-bc-token", server.state().token}});
    });
    ASSERT_TRUE(eventually([&] { return worker_running(*server.state().worker); }));
    auto state = testing::http_request(server.port(), "GET", "/api/state", {{"x-bc-key", *key}});
    // A start that is still pending when the state has answered proves the state did not wait for
    // it.
    EXPECT_EQ(start.wait_for(0s), std::future_status::timeout) << "the state waited for the start";
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(parse_json(state.body).value()["worker"], true);
    EXPECT_EQ(start.get().status, 200);
}

TEST(WorkerRequest, RepliesBecomeValuesOrErrorTexts) {
    WorkerHome w;
    ASSERT_TRUE(w.ensure()) << w.worker_log();
    const std::string not_json = "the worker answered something that is not JSON";
    struct Case {
        const char* name;
        Json reply;                 // what the stand-in is told to answer
        std::optional<Json> value;  // the value, or else
        std::string error;          // the error text (a prefix for the time-out)
        std::chrono::milliseconds timeout = 5s;
    };
    const Case cases[] = {
        {"object", {{"status", 200}, {"body", R"({"ok": true, "width": 16})"}}, Json{{"ok", true}, {"width", 16}}, ""},
        {"array", {{"status", 200}, {"body", "[1, 2]"}}, Json{1, 2}, ""},
        {"cancelled", {{"status", 200}, {"body", R"({"error": "cancelled"})"}}, std::nullopt, "cancelled"},
        {"failure text", {{"status", 500}, {"body", R"({"error": "KeyError: 'image_path'"})"}}, std::nullopt,
         "KeyError: 'image_path'"},
        {"error not a text", {{"status", 500}, {"body", R"({"error": 3})"}}, std::nullopt, "the worker failed"},
        {"failing status without error", {{"status", 500}, {"body", "[1]"}}, std::nullopt, "the worker failed"},
        {"html page", {{"status", 500}, {"body", "<html><body>oops</body></html>"}}, std::nullopt, not_json},
        {"not JSON with success", {{"status", 200}, {"body", "fine"}}, std::nullopt, not_json},
        {"body cut short", {{"status", 200}, {"body", R"({"ok": true})"}, {"cut", true}}, std::nullopt, not_json},
        {"too slow", {{"status", 200}, {"body", "{}"}, {"delay", 2}}, std::nullopt,
         "the Python worker is not answering: it did not answer in time (it may be busy with a long job)", 300ms},
        {"hangs up", {{"hang_up", true}}, std::nullopt,
         "the Python worker is not answering: it ended the connection without an answer, as when it stops or crashes "
         "(Server → Logs shows worker.log); try again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Json> got = w.request("/reply", c.reply, c.timeout);
        if (c.value) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got) << got->dump();
            // starts_with lets a case give only a prefix of the error text, as the time-out case
            // does.
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        }
    }
    // An unknown path comes back as the plain error "not found".
    auto unknown = w.request("/nowhere", Json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "not found");
}

TEST(WorkerRequest, CarriesTheSecretAndTheBodyAndNoOrigin) {
    WorkerHome w;
    ASSERT_TRUE(w.ensure());
    const Json body{{"id", "j0123456789"}, {"prompt", "a fox"}};
    auto echo = w.request("/echo", body);
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ((*echo)["body"], body);
    EXPECT_EQ((*echo)["headers"]["x-bc-worker"], w.slot->secret);
    EXPECT_EQ((*echo)["headers"]["content-type"], "application/json");
    EXPECT_FALSE((*echo)["headers"].contains("origin"));

    // Another secret is refused, as the worker refuses anyone but its server.
    auto wrong = w.run(worker_request(w.pool, WorkerEndpoint{w.slot->port, "guess"}, "/echo", body, 5s));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "forbidden");
}

}  // namespace
}  // namespace bc
