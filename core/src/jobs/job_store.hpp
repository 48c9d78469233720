#pragma once
// The job list of the server: every job record in creation order, held in
// memory under an asynchronous mutex and written whole to jobs.json after
// every change; and the notifier that wakes the queue loop.
//
// A job's status:
//
//   queued --(queue loop)--> running --(queue loop)--> done | failed | cancelled
//     |                        |
//     |                        +--(server restart)--> queued
//     +--(cancel route)--> cancelled
//
// Cancelling a running job only sets `cancel` and the message "stopping";
// the runner stops the worker and the queue loop records the end.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/async.hpp"
#include "jobs/viewer.hpp"
#include "json_text.hpp"

namespace bc {

// Records stay dynamic JSON so that members this build does not know (from a
// newer build or a hand edit) survive every rewrite of jobs.json.
//
// JobRecord: {id, owner, status, progress, message, created, params} at
// creation; later `started`, `finished`, `output`, `image`, `plan`, `cancel`
// as they are first set. Nothing is ever removed from a record.
using JobRecord = Json;
// JobParams: the checked request (`kind` "image" or "video"), never shown to clients.
using JobParams = Json;
// JobView: a record without `params`, all that clients see of a job.
using JobView = Json;

// Creation prunes finished jobs from the front beyond this many.
inline constexpr std::size_t kJobListKeep = 300;

struct JobStore {
    std::filesystem::path home;
    AsyncMutex mutex;
    Json jobs = Json::array();  // guarded by `mutex`
    // The list as jobs.json holds it when known (guarded by `mutex`), so
    // that a save with nothing changed writes nothing.
    std::optional<Json> saved;
    Notifier notifier;  // job creation wakes the queue loop
    // Set once the HTTP server has stopped: the queue loop ends and leaves
    // its running job as it is, for the next start to queue again.
    std::atomic<bool> stopping{false};
};

using JobStorePtr = std::shared_ptr<JobStore>;

// "j" and 10 lower-case hex digits: the only ids that may become part of a file name.
bool valid_job_id(std::string_view id);

// A new queued record of `owner` (the creator's viewer) for checked params.
JobRecord new_job_record(std::string_view owner, JobParams params);

// The owner sees every value; a key holder only objects whose `owner` is its name.
bool job_visible(const Json& job, const Viewer& viewer);
JobView job_view(const Json& job);

// The first record with that id in list order, or nullptr. For holders of the lock.
Json* find_job_record(Json& jobs, std::string_view id);

// Removes the oldest values that are neither queued nor running until `keep`
// remain or none of them is left.
void prune_jobs(Json& jobs, std::size_t keep = kJobListKeep);

// The cancel rule on a locked list: a queued job is cancelled at once
// (`finished` = now), a running one is asked to stop, others stay. False
// when the viewer sees no job of that id.
bool cancel_job(Json& jobs, std::string_view id, const Viewer& viewer, std::string_view now);

// jobs.json read at server start; every "running" job is queued again in
// memory only (the file keeps its text until the next save). A file that
// cannot be read or holds no list is an error naming it (never written
// over); a waiting job whose id is not one this program makes is marked
// failed instead of being run.
Result<JobStorePtr> load_job_store(const std::filesystem::path& home);

// A copy of the record with that id, or nothing.
boost::asio::awaitable<std::optional<JobRecord>> find_job(JobStore& store, std::string_view id);

// The views of the jobs `viewer` may see, oldest first.
boost::asio::awaitable<Json> list_jobs(JobStore& store, Viewer viewer);

// Writes the list to jobs.json (compact, atomic) when it differs from what
// the file holds; a failure is logged and the next save tries again. Call it
// while holding `store.mutex`, right after the change.
void save_jobs(JobStore& store);

// Appends the record, prunes, saves and wakes the queue loop, under one
// holding of the lock.
boost::asio::awaitable<void> add_job(JobStore& store, JobRecord record);

}  // namespace bc
