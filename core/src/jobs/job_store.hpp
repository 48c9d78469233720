#pragma once
// jobs/ - the jobs. job_store.* (this file): the list and its saves.
// job_status.*: a job's status and its moves. job_params.*: the typed params
// of a picture, a move or stretch, or a scene (unknown members kept and
// written back). job_requests.*: which request a body is and its checks, the
// only reader of the request's members. job_masks.*: masks by name in a
// record, the masks themselves for the worker. job_runner.*: the queue loop,
// plan_render and the runner that follows a render (progress polled on a
// strand-held tick, cancel passed on). render_request.*: the worker's /render
// body. results.*: the step after a finished render. output_name.*: the day
// folder and slug of a result. library.*: library.jsonl, appended one whole
// line at a time. Records stay JSON objects so that members this build does
// not know survive a rewrite.
//
// The job list of the server: every job record in creation order, held in
// memory and written whole to jobs.json (one compact line) after changes;
// and the notifier that wakes the queue loop.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/async.hpp"
#include "blocking_pool.hpp"
#include "home/viewer.hpp"
#include "jobs/job_params.hpp"
#include "jobs/job_status.hpp"
#include "json_text.hpp"

namespace bc {

// Records stay dynamic JSON so that members this build does not know (from a
// newer build or a hand edit) survive every rewrite of jobs.json.
//
// JobRecord: {id, owner, status, progress, message, created, params} at
// creation; later `started`, `finished`, `output`, `image`, `plan`, `cancel`
// as they are first set. Nothing is ever removed from a record. `params` is
// a JobParams (jobs/job_params.hpp), never shown to clients.
using JobRecord = Json;
// JobView: a record without `params`, all that clients see of a job.
using JobView = Json;

// Creation prunes finished jobs from the front beyond this many.
inline constexpr std::size_t kJobListKeep = 300;

class JobStore;
using JobStorePtr = std::shared_ptr<JobStore>;

// How soon a change must reach jobs.json.
enum class Save {
    Now,   // the operation returns once jobs.json holds the change
    Later  // with the next save: progress copied from a running render, which a restart resets anyway
};

// The job list: every record in creation order. Each operation locks, changes
// and marks the list changed together; the records are never handed out,
// only copies. Saves run on the store's own thread, never on an I/O thread:
// a save writes the whole list as it is then, so changes that wait for a save
// in progress are written together by the next one.
class JobStore {
public:
    // Nothing is written until the first change: jobs.json holds `jobs`
    // already, or (when missing) stands for the empty list. `changed`: the
    // file differs all the same, and the next save writes it.
    explicit JobStore(std::filesystem::path home = {}, Json jobs = Json::array(), bool changed = false);
    ~JobStore();
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    const std::filesystem::path& home() const { return home_; }

    // Appends the record, prunes, saves and wakes the queue loop.
    boost::asio::awaitable<void> add(JobRecord record);
    // The first queued job, now "running" ("starting", `started`) and saved;
    // nothing when none waits.
    boost::asio::awaitable<std::optional<JobRecord>> take_next();
    // Runs `change` on the record with that id; false when there is none. A
    // change that leaves the record as it was writes nothing.
    boost::asio::awaitable<bool> update(std::string_view id, const std::function<void(Json&)>& change,
                                        Save save = Save::Now);
    // Records the end of a run: "done" with `output`, "cancelled" when the
    // job was asked to stop, else "failed" with the error text. True when it
    // ended as "failed".
    boost::asio::awaitable<bool> finish(std::string_view id, const Result<std::string>& outcome);
    // The cancel rule (cancel_job) for `viewer`; false when it sees no such job.
    boost::asio::awaitable<bool> cancel(std::string_view id, Viewer viewer);

    // A copy of the record with that id.
    std::optional<JobRecord> find(std::string_view id) const;
    // The views of the jobs `viewer` may see, oldest first.
    Json list_for(const Viewer& viewer) const;
    // A copy of the whole list.
    Json snapshot() const;

    // Waits until everything changed so far is in jobs.json (or the write failed and was logged).
    boost::asio::awaitable<void> flush();

    // The queue loop's wake-up and its end.
    boost::asio::awaitable<void> wait_for_work() { return notifier_.wait(); }
    void stop();
    bool stopping() const { return stopping_; }

private:
    // Under `mutex_`: counts a change.
    void changed_locked() { ++version_; }
    boost::asio::awaitable<void> save_through(std::uint64_t version);

    const std::filesystem::path home_;
    mutable std::mutex mutex_;  // guards jobs_ and version_; never held across a wait
    Json jobs_;
    std::uint64_t version_ = 0;   // changes made so far
    AsyncMutex save_mutex_;       // one save at a time; guards written_
    std::uint64_t written_ = 0;   // the version jobs.json holds
    Notifier notifier_;           // job creation wakes the queue loop
    std::atomic<bool> stopping_{false};
    std::unique_ptr<BlockingPool> saver_;  // the thread saves run on
};


// "j" and 10 lower-case hex digits: the only ids that may become part of a file name.
bool valid_job_id(std::string_view id);

// A new queued record of `owner` (the creator's viewer) for checked params.
JobRecord new_job_record(std::string_view owner, const JobParams& params);

// The owner sees every value; a key holder only objects whose `owner` is its name.
bool job_visible(const Json& job, const Viewer& viewer);
JobView job_view(const Json& job);

// The rules on a list, which the store applies under its lock.

// The first record with that id in list order, or nullptr.
Json* find_job_record(Json& jobs, std::string_view id);

// Removes the oldest values that are neither queued nor running until `keep`
// remain or none of them is left.
void prune_jobs(Json& jobs, std::size_t keep = kJobListKeep);

// The cancel rule on a locked list: a queued job is cancelled at once
// (`finished` = now), a running one is asked to stop, others stay. False
// when the viewer sees no job of that id.
bool cancel_job(Json& jobs, std::string_view id, const Viewer& viewer, std::string_view now);

// jobs.json read at server start; every "running" job is queued again in
// memory only (the file keeps its text until the next change is saved). A
// file that cannot be read or holds no list is an error naming it (never
// written over); a waiting job whose id is not one this program makes is
// marked failed instead of being run. Masks that an older build kept inside
// the params are stored as files now, and the next save writes the list
// without them.
Result<JobStorePtr> load_job_store(const std::filesystem::path& home);

// Awaitable forms of the store's operations, for coroutine callers. The
// views of the jobs `viewer` may see, oldest first.
boost::asio::awaitable<Json> list_jobs(JobStore& store, Viewer viewer);
boost::asio::awaitable<void> add_job(JobStore& store, JobRecord record);

}  // namespace bc
