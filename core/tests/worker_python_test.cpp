// The server with a real Python: the real worker.py in the test environment,
// and the setup route's task over the stand-in wheels.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "home/home.hpp"
#include "http_client.hpp"
#include "offline_python.hpp"
#include "run_async.hpp"
#include "runtime/setup.hpp"
#include "runtime/worker_process.hpp"
#include "server/routes.hpp"
#include "stand_in_worker.hpp"
#include "task_wait.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RealWorker, StartsAnswersAndEndsWithTheServer) {
    testing::TestServer server(testing::app_routes_with_worker_start());
    const fs::path home = server.state().home;
    // The runtime command is the test environment's Python, quoted with single quotes. The server
    // then writes and runs the real worker.py.
    testing::install_runtime_python(home, fmt::format("'{}'", testing::test_env_python()));
    WorkerSlot& slot = *server.state().worker;
    slot.port = testing::free_port();

    auto started = testing::http_request(server.port(), "POST", "/test/worker", {{"x-bc-token", server.state().token}});
    ASSERT_EQ(started.status, 200) << started.body << testing::read_file(HomeLayout{home}.worker_log());
    const std::int64_t pid = parse_json(started.body).value()["pid"];
    auto state = testing::http_request(server.port(), "GET", "/api/state", {{"x-bc-token", server.state().token}});
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(parse_json(state.body).value()["worker"], true);
    EXPECT_EQ(parse_json(state.body).value()["runtime"], true);

    // A one-thread pool serves the two worker requests directly. It is joined before the log is
    // read.
    BlockingPool pool(1);
    auto progress = testing::run_async(worker_request(pool, WorkerEndpoint{slot.port, slot.secret}, "/progress",
                                                      Json{{"id", "j0000000000"}}, kWorkerPollTimeout));
    ASSERT_TRUE(progress) << progress.error();
    // A job id the worker has never seen reports progress 0 and "waiting".
    EXPECT_EQ(*progress, (Json{{"progress", 0}, {"message", "waiting"}}));
    auto unknown = testing::run_async(worker_request(pool, WorkerEndpoint{slot.port, slot.secret}, "/nowhere",
                                                     Json::object(), kWorkerPollTimeout));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "not found");
    pool.join();
    // The real worker logs the loopback address, the slot's port and the device it chose, which is
    // cpu here.
    EXPECT_NE(testing::read_file(HomeLayout{home}.worker_log())
                  .find(fmt::format(" worker: listening on 127.0.0.1:{}, device cpu\n", slot.port)),
              std::string::npos);

    // Stopping the server must end the worker process and leave the slot empty.
    server.stop();
    ASSERT_TRUE(server.wait());
    EXPECT_FALSE(testing::process_exists(pid));
    EXPECT_FALSE(slot.child);
}

TEST(SetupRouteWithStandInWheels, TheTaskEndsDoneAndTheRuntimeIsReady) {
    testing::OfflinePython offline;
    testing::TestServer server(app_routes());
    const fs::path home = server.state().home;
    fs::create_directories(HomeLayout{home}.runtime());
    fs::create_directories(HomeLayout{home}.logs());

    auto reply = testing::http_request(server.port(), "POST", "/api/runtime/setup",
                                       {{"x-bc-token", server.state().token}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string id = parse_json(reply.body).value()["task"];

    // Waits up to 300 s for the setup task to end.
    const Json task = testing::wait_for_task(*server.state().tasks, id, 300s);
    ASSERT_EQ(task["status"], "done") << task.dump(2);
    EXPECT_EQ(task["lines"].back(), kRuntimeReadyLine);
    // The task ends with the ready line and keeps at most 40 lines of output.
    EXPECT_LE(task["lines"].size(), 40u);
    EXPECT_TRUE(runtime_ready(home));
    EXPECT_NE(testing::read_file(HomeLayout{home}.log()).find(fmt::format(" setup: {}\n", kRuntimeReadyLine)),
              std::string::npos);
}

}  // namespace
}  // namespace bc
