#include <gtest/gtest.h>

#include "jobs/job_store.hpp"
#include "run_async.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::read_file;
using testing::run_async;
using testing::TempDir;
using testing::write_file;

TEST(JobStoreLoad, RunningJobsAreQueuedAgainInMemoryOnly) {
    TempDir home;
    const std::string text =
        R"([{"id":"j1","owner":"owner","status":"running","progress":0.5,"message":"walking","cancel":true},)"
        R"({"id":"j2","owner":"phone","status":"done","progress":1,"message":"done"},)"
        R"({"id":"j3","status":"running"},7])";
    write_file(home.path() / "jobs.json", text);
    auto store = load_job_store(home.path());
    const Json& jobs = store->jobs;
    ASSERT_EQ(jobs.size(), 4u);
    for (int i : {0, 2}) {
        EXPECT_EQ(jobs[i]["status"], "queued");
        EXPECT_EQ(jobs[i]["progress"], 0);
        EXPECT_EQ(jobs[i]["message"], "queued again after a restart");
    }
    EXPECT_EQ(jobs[0]["cancel"], true);  // a stop asked before the restart still stands
    EXPECT_EQ(jobs[1]["status"], "done");
    EXPECT_EQ(jobs[3], 7);
    EXPECT_EQ(read_file(home.path() / "jobs.json"), text);
}

TEST(JobStoreLoad, UnreadableListsStartEmpty) {
    for (const std::string text : {"{}", "[1,", "\xFF[]", "[] x"}) {
        TempDir home;
        write_file(home.path() / "jobs.json", text);
        EXPECT_EQ(load_job_store(home.path())->jobs, Json::array()) << text;
    }
    TempDir none;
    EXPECT_EQ(load_job_store(none.path())->jobs, Json::array());
}

TEST(ListJobs, ViewersSeeTheirOwnWithoutParams) {
    JobStore store;
    store.jobs = Json::parse(R"([{"id":"a","owner":"owner","params":{"x":1}},{"id":"b","owner":"phone"},"odd"])");
    EXPECT_EQ(run_async(list_jobs(store, "owner")),
              Json::parse(R"([{"id":"a","owner":"owner"},{"id":"b","owner":"phone"},"odd"])"));
    EXPECT_EQ(run_async(list_jobs(store, "phone")), Json::parse(R"([{"id":"b","owner":"phone"}])"));
    EXPECT_EQ(run_async(list_jobs(store, "tablet")), Json::array());
}

}  // namespace
}  // namespace bc
