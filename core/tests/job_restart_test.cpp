// The real executable killed with a job running, and started again.

#include <gtest/gtest.h>

#include <signal.h>

#include "http_client.hpp"
#include "json_text.hpp"
#include "run_program.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProgram;
using testing::eventually;
using testing::http_request;
using testing::read_file;
namespace fs = std::filesystem;

TEST(JobRestart, KilledWhileRunningTheJobIsQueuedAgain) {
    testing::TempDir home;
    const std::uint16_t port = testing::free_port_pair();
    const std::vector<std::string> args = {BRINDLECAST_EXE, "--home", home.path().string(), "serve", "--port",
                                           std::to_string(port), "--no-browser"};
    const std::vector<std::string> env = {"BRINDLECAST_WORKER=1", "BRINDLECAST_QUIET=1"};
    auto answers = [port] {
        try {
            return http_request(port, "GET", "/api/health").status == 200;
        } catch (const std::exception&) {
            return false;  // nothing listens yet
        }
    };
    const fs::path jobs_file = home.path() / "jobs.json";

    std::string job_id;
    {
        BackgroundProgram server(args, env);
        ASSERT_TRUE(eventually(answers, 10s)) << server.err();
        const testing::HeaderList owner = {{"x-bc-token", read_file(home.path() / "token")},
                                           {"content-type", "application/json"}};
        auto upload = http_request(port, "POST", "/api/upload", owner, R"({"data":"iVBORw0KGgo="})");
        ASSERT_EQ(upload.status, 200) << upload.body;
        const Json request = {{"image", Json::parse(upload.body)["id"]},
                              {"path", {{0, 0}, {4, 4}}},
                              {"mask", "bQ=="},
                              {"frames", 24},
                              {"seconds", 1}};
        auto created = http_request(port, "POST", "/api/jobs", owner, request.dump());
        ASSERT_EQ(created.status, 200) << created.body;
        job_id = Json::parse(created.body)["id"];

        // What the queue loop writes when it starts the job and the worker reports.
        Json jobs = Json::parse(read_file(jobs_file));
        jobs[0].update({{"status", "running"}, {"started", "2030-01-01T00:00:00Z"}, {"progress", 0.4},
                        {"message", "walking"}, {"cancel", true}});
        testing::write_file(jobs_file, compact_json(jobs));
        server.signal(SIGKILL);
        ASSERT_EQ(server.wait(10s), 128 + SIGKILL);
    }
    const std::string killed_text = read_file(jobs_file);

    BackgroundProgram server(args, env);
    ASSERT_TRUE(eventually(answers, 10s)) << server.err();
    auto listed = http_request(port, "GET", "/api/jobs", {{"x-bc-token", read_file(home.path() / "token")}});
    const Json jobs = Json::parse(listed.body);
    ASSERT_EQ(jobs.size(), 1u) << listed.body;
    const Json& job = jobs[0];
    EXPECT_EQ(job["id"], job_id);
    EXPECT_EQ(job["status"], "queued");
    EXPECT_TRUE(job["progress"].is_number_integer());
    EXPECT_EQ(job["progress"], 0);
    EXPECT_EQ(job["message"], "queued again after a restart");
    EXPECT_EQ(job["started"], "2030-01-01T00:00:00Z");
    EXPECT_EQ(job["cancel"], true);
    EXPECT_FALSE(job.contains("params"));
    EXPECT_EQ(read_file(jobs_file), killed_text) << "the start does not rewrite the file";
}

}  // namespace
}  // namespace bc
