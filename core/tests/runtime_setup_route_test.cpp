// POST /api/runtime/setup on the real server, with a stand-in runtime whose
// pip fails after a moment, so the task runs, reports and ends quickly.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "http_client.hpp"
#include "runtime/setup.hpp"
#include "runtime/worker_process.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "server/runtime_tasks.hpp"
#include "stand_in_worker.hpp"
#include "stand_ins.hpp"
#include "task_wait.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the reply body as JSON and requires it to hold exactly one member, so an error reply that
// carries extra fields fails here; returns the "error" member, or an empty string when that member
// is absent.
std::string error_of(const testing::HttpReply& reply) {
    Json body = parse_json(reply.body).value();
    EXPECT_EQ(body.size(), 1u) << reply.body;
    return body.value("error", "");
}

// The runtime's Python serves as the stand-in worker; asked to run pip it
// reports two lines a moment apart and fails.
struct SetupServer {
    // The server gets the application's routes plus the test route POST /test/worker that
    // start_worker uses. Members are set up in declaration order, so it must come before home and
    // owner, which read its state.
    testing::TestServer server{testing::app_routes_with_worker_start()};
    fs::path home = server.state().home;
    // Owner requests carry the server's own token in x-bc-token and no forwarding header;
    // OnlyTheOwner shows that the same token alongside x-forwarded-for is refused.
    testing::HeaderList owner{{"x-bc-token", server.state().token}};

    SetupServer() {
        // Installs the runtime Python as the worker command, then overwrites that interpreter with
        // a shell script. When the first argument is -m (the pip call), it prints one line to
        // stdout, sleeps a second, prints one to stderr and exits 1. Any other call is exec'd as
        // the worker command, so starting the worker still works.
        testing::install_runtime_python(home, testing::stand_in_worker_command());
        testing::write_script(python_exe_path(home),
                              fmt::format("#!/bin/sh\n"
                                          "if [ \"$1\" = -m ]; then\n"
                                          "  echo 'pip says hello'; sleep 1; echo 'no network here' >&2; exit 1\n"
                                          "fi\n"
                                          "exec {} \"$@\"\n",
                                          testing::stand_in_worker_command()));
        // A free port for the worker; StopsTheWorkerRunsTheTaskAndRefusesASecond expects this port
        // in the log's worker line.
        server.state().worker->port = testing::free_port();
    }

    // A POST with no body to the test server's port.
    testing::HttpReply post(std::string_view path, const testing::HeaderList& headers) {
        return testing::http_request(server.port(), "POST", path, headers);
    }
    // Starts the worker through the test route and returns the pid from the reply, which the tests
    // then check with process_exists.
    std::int64_t start_worker() {
        auto reply = post("/test/worker", owner);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parse_json(reply.body).value()["pid"];
    }
    // An accepted setup reply is an object whose only member is "task", the id of the task it
    // started.
    std::string task_id(const testing::HttpReply& reply) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        Json body = parse_json(reply.body).value();
        EXPECT_EQ(body.size(), 1u);
        return body["task"];
    }
};

// Each caller without owner rights gets 403 and the same message, no task is created, and the
// worker that was already running keeps running.
TEST(SetupRoute, OnlyTheOwner) {
    SetupServer s;
    auto key = create_access_key(s.home, "friend");
    ASSERT_TRUE(key) << key.error();
    // The third caller sends the right token, but its x-forwarded-for header still gets it
    // refused, so the token alone does not make a caller the owner.
    const std::pair<const char*, testing::HeaderList> callers[] = {
        {"key holder", {{"x-bc-key", *key}}},
        {"nobody", {}},
        {"token from a forwarded request", {{"x-bc-token", s.server.state().token}, {"x-forwarded-for", "10.0.0.2"}}},
    };
    // Started before the requests so the end of the test can show that a refusal left it alone.
    const std::int64_t worker = s.start_worker();
    for (const auto& [who, headers] : callers) {
        SCOPED_TRACE(who);
        auto reply = s.post("/api/runtime/setup", headers);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(error_of(reply), "only on this computer (the owner)");
    }
    // An empty task list shows that no refused request got as far as creating a task.
    EXPECT_EQ(s.server.state().tasks->snapshot(), Json::array());
    EXPECT_TRUE(testing::process_exists(worker));
}

TEST(SetupRoute, StopsTheWorkerRunsTheTaskAndRefusesASecond) {
    SetupServer s;
    const std::int64_t worker = s.start_worker();
    ASSERT_TRUE(testing::process_exists(worker));

    // The route stops the worker before it answers, so right after the reply the pid is gone and
    // the state's worker is not running.
    const std::string id = s.task_id(s.post("/api/runtime/setup", s.owner));
    // The answer comes after the worker has ended.
    EXPECT_FALSE(testing::process_exists(worker));
    EXPECT_FALSE(worker_running(*s.server.state().worker));

    // Sent while the first setup is still inside its one-second pip call, so the running task is
    // found and a second one is refused with 400.
    auto again = s.post("/api/runtime/setup", s.owner);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(error_of(again), "the setup is already running");

    // Waits up to 30 s; the script's one-second sleep lets the task fail well within that.
    const Json task = testing::wait_for_task(*s.server.state().tasks, id, 30s);
    const std::string py = python_exe_path(s.home).string();
    EXPECT_EQ(task["label"], "setup");
    EXPECT_EQ(task["status"], "failed");
    // The page shows the error as it stands: the summary comes first.
    EXPECT_EQ(task["error"], fmt::format("setup failed while updating pip; the tool's last lines are below. Mend what "
                                         "they name, then run `brindlecast setup` again.\n{} failed:\npip says "
                                         "hello\nno network here",
                                         py));
    // The task's lines begin with the command echoed after "$ ", then each output line as it came.
    const Json lines = Json{"$ " + py + " -m pip install --upgrade pip", "pip says hello", "no network here"};
    EXPECT_EQ(task["lines"], lines);
    // Setup reports no progress counts: done and total stay 0 and no "what" member is set.
    EXPECT_EQ(task["done"], 0);
    EXPECT_EQ(task["total"], 0);
    EXPECT_FALSE(task.contains("what"));
    EXPECT_EQ(s.server.state().tasks->snapshot().size(), 1u);  // the refused request made none

    // The log holds the worker's start and the set-up's own lines, each once, and nothing of the task's end.
    std::vector<std::string> logged;
    // Drops each log line's text up to and including its first space. A line with no space is kept
    // whole, because npos + 1 wraps to 0.
    std::istringstream log(testing::read_file(HomeLayout{s.home}.log()));
    for (std::string line; std::getline(log, line);) logged.push_back(line.substr(line.find(' ') + 1));
    // Expected: one worker start line naming its port, then each task line prefixed "setup: ". No
    // line is expected for the worker stopping or the task ending.
    std::vector<std::string> expected{fmt::format("worker: started on port {}", s.server.state().worker->port)};
    for (const Json& line : lines) expected.push_back("setup: " + line.get<std::string>());
    EXPECT_EQ(logged, expected);
}

// A running get-ready task blocks setup before the route does anything else, so the worker is
// untouched.
TEST(SetupRoute, RefusedWhileGettingReadyWithoutStoppingTheWorker) {
    SetupServer s;
    const std::int64_t worker = s.start_worker();
    // Puts a task with the get-ready label straight into the list, without going through any
    // route.
    const std::string ready = task_start(*s.server.state().tasks, kGetReadyTask.label);

    auto reply = s.post("/api/runtime/setup", s.owner);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error_of(reply), "already getting ready");
    EXPECT_TRUE(testing::process_exists(worker));
    // The one task is the get-ready task; the refused request added none.
    EXPECT_EQ(s.server.state().tasks->snapshot().size(), 1u);

    // Once that task is finished, the same request is accepted and this time stops the worker.
    task_finish(*s.server.state().tasks, ready, std::nullopt);
    s.task_id(s.post("/api/runtime/setup", s.owner));
    EXPECT_FALSE(testing::process_exists(worker));
}

// start_runtime_task lets only one of the setup and get-ready tasks run at a time; a refusal names
// the task that is running, not the one asked for.
TEST(RuntimeTasks, OneAtATimeEachRefusalNamingTheOneThatRuns) {
    struct Case {
        const char* running;  // nullptr: none
        const RuntimeTask* asked;
        const char* refusal;  // nullptr: started
    };
    // The last two cases show that a task with another label does not block, and that "setup "
    // with a trailing space is not "setup", because labels compare whole.
    const Case cases[] = {
        {nullptr, &kSetupTask, nullptr},
        {"setup", &kSetupTask, "the setup is already running"},
        {"get ready", &kSetupTask, "already getting ready"},
        {"setup", &kGetReadyTask, "the setup is already running"},
        {"get ready", &kGetReadyTask, "already getting ready"},
        {"install sam2", &kSetupTask, nullptr},
        {"setup ", &kSetupTask, nullptr},  // labels match whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {}", c.running ? c.running : "none", c.asked->label));
        // A fresh list for each case, so no case sees an earlier case's task.
        TaskList tasks;
        if (c.running) task_start(tasks, c.running);
        Result<std::string> started = start_runtime_task(tasks, *c.asked);
        if (c.refusal) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), c.refusal);
        } else {
            ASSERT_TRUE(started);
            // A started task is found by its label.
            EXPECT_TRUE(task_running(tasks, c.asked->label));
        }
    }
}

// Eight threads race on one list, alternating setup and get-ready, and exactly one may start, over
// 50 rounds. This holds only if start_runtime_task checks and starts as one step.
TEST(RuntimeTasks, RequestsAtTheSameMomentStartOne) {
    for (int round = 0; round < 50; ++round) {
        TaskList tasks;
        // Atomic, because the callers increment it at the same time.
        std::atomic<int> started = 0;
        std::vector<std::thread> callers;
        for (int i = 0; i < 8; ++i)
            callers.emplace_back([&, i] {
                if (start_runtime_task(tasks, i % 2 ? kSetupTask : kGetReadyTask)) ++started;
            });
        for (auto& t : callers) t.join();
        ASSERT_EQ(started, 1) << "round " << round;
    }
}

TEST(RuntimeTasks, LineCallbackLogsFirstAndKeepsTheLast40) {
    testing::ScopedEnv quiet{"BRINDLECAST_QUIET", "1"};
    testing::TempDir home;
    // The logs directory has to exist before the callback writes to the home's log.
    fs::create_directories(HomeLayout{home.path()}.logs());
    // Held by shared_ptr because setup_line_callback takes the list in that form.
    auto tasks = std::make_shared<TaskList>();
    const std::string id = task_start(*tasks, "setup");
    LineCallback on_line = setup_line_callback(home.path(), id, tasks);
    for (int i = 1; i <= 41; ++i) on_line(fmt::format("line {}", i));
    // A task that is gone only misses the list; the log still gets the line.
    setup_line_callback(home.path(), "t00000000", tasks)("for nobody");

    // Index 0 is the only task started.
    const Json lines = tasks->snapshot()[0]["lines"];
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 41");
    // Each logged line contains " setup: <text>" followed by a newline, after a prefix that these
    // searches skip.
    const std::string log = testing::read_file(HomeLayout{home.path()}.log());
    EXPECT_NE(log.find(" setup: line 1\n"), std::string::npos);
    EXPECT_NE(log.find(" setup: line 41\n"), std::string::npos);
    EXPECT_NE(log.find(" setup: for nobody\n"), std::string::npos);
}

}  // namespace
}  // namespace bc
