// The real executable killed with a job running, and started again: the
// job is queued again and run first. The waits are long because they end
// as soon as the answer is seen, and a loaded machine starts slowly.

#include <gtest/gtest.h>

#include <signal.h>

#include "http_client.hpp"
#include "json_text.hpp"
#include "run_program.hpp"
#include "server_home.hpp"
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
    testing::ServerHome h;
    const auto& home = h.dir;
    const std::uint16_t port = h.port;
    const auto args = h.serve_args();
    const auto env = h.env();
    auto answers = [&h] { return h.answers(); };
    const fs::path jobs_file = home.path() / "jobs.json";

    std::string job_id;
    {
        BackgroundProgram server(args, env);
        ASSERT_TRUE(eventually(answers, 30s)) << server.err();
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
        // Without a runtime the job fails at once; the file is ours to edit after that.
        auto failed = [&] {
            auto listed = http_request(port, "GET", "/api/jobs", owner);
            auto jobs = parse_json(listed.body);
            return jobs && jobs->size() == 1 && (*jobs)[0].value("status", "") == "failed";
        };
        ASSERT_TRUE(eventually(failed, 30s));
        // The list is saved right after the change is seen.
        auto saved = [&] {
            auto jobs = parse_json(read_file(jobs_file));
            return jobs && jobs->size() == 1 && (*jobs)[0].value("status", "") == "failed";
        };
        ASSERT_TRUE(eventually(saved, 30s));

        // What the queue loop writes when it starts the job and the worker reports.
        Json jobs = Json::parse(read_file(jobs_file));
        jobs[0].update({{"status", "running"}, {"started", "2030-01-01T00:00:00Z"}, {"progress", 0.4},
                        {"message", "walking"}, {"cancel", true}});
        testing::write_file(jobs_file, compact_json(jobs));
        server.signal(SIGKILL);
        ASSERT_EQ(server.wait(30s), 128 + SIGKILL);
    }

    // Queued again at the start and run first: the worker cannot start
    // without a runtime, and the stop asked before the kill still stands.
    BackgroundProgram server(args, env);
    ASSERT_TRUE(eventually(answers, 30s)) << server.err();
    const testing::HeaderList owner = {{"x-bc-token", read_file(home.path() / "token")}};
    Json job;
    auto ended = [&] {
        auto jobs = parse_json(http_request(port, "GET", "/api/jobs", owner).body);
        if (!jobs || jobs->size() != 1) return false;
        job = (*jobs)[0];
        return job.value("status", "") == "cancelled";
    };
    ASSERT_TRUE(eventually(ended, 30s)) << job.dump();
    EXPECT_EQ(job["id"], job_id);
    EXPECT_EQ(job["message"], "cancelled");
    EXPECT_NE(job["started"], "2030-01-01T00:00:00Z") << "started again";
    EXPECT_EQ(job["cancel"], true);
    EXPECT_FALSE(job.contains("params"));
    // The file follows on the store's own thread.
    auto saved_cancelled = [&] {
        auto jobs = parse_json(read_file(jobs_file));
        return jobs && jobs->size() == 1 && (*jobs)[0].value("status", "") == "cancelled";
    };
    EXPECT_TRUE(eventually(saved_cancelled, 30s)) << read_file(jobs_file);
}

}  // namespace
}  // namespace bc
