// A job's status is written and read with the very words jobs.json and the
// page use; a record with any other word (or none) has no status.

#include <gtest/gtest.h>

#include "jobs/job_status.hpp"

namespace bc {
namespace {

TEST(JobStatus, SameWordsBothWays) {
    struct Case {
        JobStatus status;
        const char* word;
    };
    const Case cases[] = {{JobStatus::Queued, "queued"},
                          {JobStatus::Running, "running"},
                          {JobStatus::Done, "done"},
                          {JobStatus::Failed, "failed"},
                          {JobStatus::Cancelled, "cancelled"}};
    for (const Case& c : cases) {
        Json job = Json::object();
        set_job_status(job, c.status);
        EXPECT_EQ(job, Json({{"status", c.word}}));
        EXPECT_EQ(job_status(job), c.status) << c.word;
    }
}

TEST(JobStatus, OtherWordsAreNone) {
    for (const Json& job : {Json::object(), Json{{"status", "Done"}}, Json{{"status", "stopping"}},
                            Json{{"status", 1}}, Json{{"status", nullptr}}, Json("queued")})
        EXPECT_EQ(job_status(job), std::nullopt) << job.dump();
}

}  // namespace
}  // namespace bc
