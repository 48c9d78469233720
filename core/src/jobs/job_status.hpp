#pragma once
// A job's status, the same words in the answers and in jobs.json:
//
//   queued --(queue loop)--> running --(queue loop)--> done | failed | cancelled
//     |                        |
//     |                        +--(server restart)--> queued
//     +--(cancel route)--> cancelled
//
// Cancelling a running job only sets `cancel` and the message "stopping";
// the runner stops the worker and the queue loop records the end.

#include <optional>
#include <string_view>

#include "json_text.hpp"

namespace bc {

enum class JobStatus { Queued, Running, Done, Failed, Cancelled };

std::string_view job_status_name(JobStatus status);
std::optional<JobStatus> job_status_from_name(std::string_view name);

// A record's `status`; nothing when it is missing or not one of the words.
std::optional<JobStatus> job_status(const Json& job);
void set_job_status(Json& job, JobStatus status);

}  // namespace bc
