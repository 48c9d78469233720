/*
 * Maps each JobStatus to the word written in answers and jobs.json and back again through one
 * table, so the two directions cannot drift apart.
 */
#include "jobs/job_status.hpp"

#include <string>
#include <utility>

namespace bc {

namespace {

constexpr std::pair<JobStatus, std::string_view> kNames[] = {{JobStatus::Queued, "queued"},
                                                             {JobStatus::Running, "running"},
                                                             {JobStatus::Done, "done"},
                                                             {JobStatus::Failed, "failed"},
                                                             {JobStatus::Cancelled, "cancelled"}};

}  // namespace

std::string_view job_status_name(JobStatus status) {
    for (const auto& [s, name] : kNames)
        if (s == status) return name;
    // A value outside the table gives an empty name.
    return {};
}

std::optional<JobStatus> job_status_from_name(std::string_view name) {
    for (const auto& [s, n] : kNames)
        if (n == name) return s;
    return std::nullopt;
}

std::optional<JobStatus> job_status(const Json& job) {
    const std::string* s = json_string(job, "status");
    // A status that is missing, not a string or an unknown word gives nothing.
    return s ? job_status_from_name(*s) : std::nullopt;
}

void set_job_status(Json& job, JobStatus status) { job["status"] = std::string(job_status_name(status)); }

}  // namespace bc
