/*
 * Keeps the job list in memory behind a mutex and mirrors it to jobs.json. Each change bumps a
 * version under the mutex, and save_through writes the whole list on a one-thread saver pool; a
 * save is skipped when a later write already covered its version, so saves never overlap and never
 * go backwards. The free functions work on a bare JSON list and hold the rules the store applies:
 * ids, visibility, pruning and cancelling. load_job_store reads the file once at start, stores
 * masks apart, queues interrupted jobs again and fails queued jobs whose ids the runner cannot
 * use.
 */
#include "jobs/job_store.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "home/settings.hpp"
#include "jobs/job_masks.hpp"
#include "jobs/job_status.hpp"

namespace bc {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// A missing or unknown status matches no status.
bool has_status(const Json& job, JobStatus status) { return job_status(job) == status; }

bool waiting_or_working(const Json& job) { return has_status(job, JobStatus::Queued) || has_status(job, JobStatus::Running); }

// The list as jobs.json holds it; nothing when there is no file. A damaged
// list is never written over: the server does not start until it is mended.
Result<std::optional<Json>> read_job_file(const fs::path& home) {
    const fs::path file = HomeLayout{home}.jobs();
    Result<std::optional<Json>> read = read_json_file(file);
    if (!read) return read;
    // Valid JSON that is not a list is refused as damaged, just as unreadable JSON is.
    if (*read && !(*read)->is_array()) return fail(damaged_file_text(file, "it holds no list"));
    return read;
}

}  // namespace

// Only "j" followed by ten lowercase hex digits passes, e.g. "j0a1b2c3d4e"; uppercase digits or
// any other length fail.
bool valid_job_id(std::string_view id) {
    if (id.size() != 11 || id[0] != 'j') return false;
    return std::all_of(id.begin() + 1, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

JobRecord new_job_record(std::string_view owner, const JobParams& params) {
    return JobRecord{{"id", fmt::format("j{}", random_hex(5))},
                     {"owner", owner},
                     {"status", job_status_name(JobStatus::Queued)},
                     {"progress", 0},
                     {"message", "waiting"},
                     {"created", utc_timestamp()},
                     {"params", job_params_json(params)}};
}

// A job without a string owner is seen only by a viewer who sees all.
bool job_visible(const Json& job, const Viewer& viewer) {
    if (viewer.sees_all()) return true;
    const std::string* owner = json_string(job, "owner");
    return owner && *owner == viewer.name();
}

// The copy loses its params but keeps their kind at the top; anything but an object is returned
// unchanged.
JobView job_view(const Json& job) {
    JobView view = job;
    if (!view.is_object()) return view;
    // The page tells pictures from movies by the kind, which lives in the params.
    const auto params = view.find("params");
    if (params != view.end() && params->is_object()) {
        const std::string* kind = json_string(*params, "kind");
        if (kind) view["kind"] = *kind;
    }
    view.erase("params");
    return view;
}

Json* find_job_record(Json& jobs, std::string_view id) {
    for (Json& job : jobs) {
        const std::string* job_id = json_string(job, "id");
        if (job_id && *job_id == id) return &job;
    }
    return nullptr;
}

// Drops finished jobs from the front, where add puts the earliest, and never drops queued or
// running ones, so the list can stay longer than keep. With keep 3, [done, queued, failed, done,
// queued] has excess 2 and becomes [queued, done, queued].
void prune_jobs(Json& jobs, std::size_t keep) {
    if (jobs.size() <= keep) return;
    std::size_t excess = jobs.size() - keep;
    Json kept = Json::array();
    for (Json& job : jobs) {
        if (excess > 0 && !waiting_or_working(job)) {
            --excess;
            continue;
        }
        kept.push_back(std::move(job));
    }
    jobs = std::move(kept);
}

// A job hidden from the viewer counts as not found. A job that has already finished still gives
// true but is left unchanged; a running one is only flagged, and the runner ends it.
bool cancel_job(Json& jobs, std::string_view id, const Viewer& viewer, std::string_view now) {
    Json* job = nullptr;
    for (Json& candidate : jobs) {
        const std::string* job_id = json_string(candidate, "id");
        if (job_id && *job_id == id && job_visible(candidate, viewer)) {
            job = &candidate;
            break;
        }
    }
    if (!job) return false;
    if (has_status(*job, JobStatus::Running)) {
        (*job)["cancel"] = true;
        (*job)["message"] = "stopping";
    } else if (has_status(*job, JobStatus::Queued)) {
        set_job_status(*job, JobStatus::Cancelled);
        (*job)["finished"] = now;
    }
    return true;
}

// A load that changed the list starts at version 1, so the first flush writes it out.
JobStore::JobStore(fs::path home, Json jobs, bool changed)
    : home_(std::move(home)), jobs_(std::move(jobs)), version_(changed ? 1 : 0),
      saver_(std::make_unique<BlockingPool>(1)) {}

// Waits for a write already running on the saver before the store goes.
JobStore::~JobStore() { saver_->join(); }

asio::awaitable<void> JobStore::save_through(std::uint64_t version) {
    auto guard = co_await save_mutex_.lock();
    // A save that began after this change has written it already.
    if (written_ >= version) co_return;
    auto write = [this]() -> std::pair<Status, std::uint64_t> {
        std::string text;
        std::uint64_t now = 0;
        {
            std::lock_guard lock(mutex_);
            // The text and its version are read together under the mutex, so written_ records what
            // was actually written, which may be newer than the version asked for.
            text = compact_json(jobs_);
            now = version_;
        }
        return {write_file_atomic(HomeLayout{home_}.jobs(), text), now};
    };
    auto [written, now] = co_await run_blocking(*saver_, write);
    // The list in memory stays right; the next save writes it whole again.
    if (!written) {
        log_line(home_, fmt::format("jobs.json could not be saved: {}", written.error()));
        co_return;
    }
    written_ = now;
}

// Saves whatever the list holds now, changes left for later included.
asio::awaitable<void> JobStore::flush() {
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        version = version_;
    }
    co_await save_through(version);
}

asio::awaitable<void> JobStore::add(JobRecord record) {
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(record));
        prune_jobs(jobs_);
        changed_locked();
        version = version_;
    }
    // Wakes a loop waiting for work before the save, so the job can start while it is written.
    notifier_.notify();
    co_await save_through(version);
}

// The first queued job in list order, that is the oldest, is marked running and a copy is
// returned.
asio::awaitable<std::optional<JobRecord>> JobStore::take_next() {
    std::optional<JobRecord> taken;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        for (Json& job : jobs_) {
            if (!has_status(job, JobStatus::Queued)) continue;
            set_job_status(job, JobStatus::Running);
            job["started"] = utc_timestamp();
            job["message"] = "starting";
            taken = job;
            changed_locked();
            version = version_;
            break;
        }
    }
    if (taken) co_await save_through(version);
    co_return taken;
}

asio::awaitable<bool> JobStore::update(std::string_view id, const std::function<void(Json&)>& change, Save save) {
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        Json* job = find_job_record(jobs_, id);
        if (!job) co_return false;
        Json before = *job;
        change(*job);
        // A change that leaves the job equal bumps no version, so repeated identical progress
        // replies cause no writes.
        if (*job == before) co_return true;
        changed_locked();
        version = version_;
    }
    // With Save::Later the version is bumped but nothing is written; the next save from any call
    // writes the whole list.
    if (save == Save::Now) co_await save_through(version);
    co_return true;
}

asio::awaitable<bool> JobStore::finish(std::string_view id, const Result<std::string>& outcome) {
    bool failed = false;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        if (Json* job = find_job_record(jobs_, id)) {
            const Json* cancel = json_member(*job, "cancel");
            const bool cancelled = cancel && cancel->is_boolean() && cancel->get<bool>();
            (*job)["finished"] = utc_timestamp();
            // Success wins over a cancel flag; the flag only turns a failed outcome into
            // "cancelled".
            if (outcome) {
                set_job_status(*job, JobStatus::Done);
                (*job)["progress"] = 1;
                (*job)["message"] = "done";
                (*job)["output"] = outcome.value();
            } else if (cancelled) {
                set_job_status(*job, JobStatus::Cancelled);
                (*job)["message"] = "cancelled";
            } else {
                set_job_status(*job, JobStatus::Failed);
                (*job)["message"] = outcome.error();
                failed = true;
            }
            changed_locked();
        } else {
            // A job no longer in the list is reported failed by its outcome alone, so the loop
            // still logs it.
            failed = !outcome;
        }
        version = version_;
    }
    // Saves even when nothing changed here; save_through then returns early if that version is
    // already written.
    co_await save_through(version);
    co_return failed;
}

asio::awaitable<bool> JobStore::cancel(std::string_view id, Viewer viewer) {
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        const Json before = jobs_;
        if (!cancel_job(jobs_, id, viewer, utc_timestamp())) co_return false;
        // Comparing the whole list catches both kinds of change, so a job that has already
        // finished causes no new version.
        if (jobs_ != before) changed_locked();
        version = version_;
    }
    co_await save_through(version);
    co_return true;
}

std::optional<JobRecord> JobStore::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers hold nothing inside the list once the lock is released.
    const Json* job = find_job_record(const_cast<Json&>(jobs_), id);
    return job ? std::optional<JobRecord>(*job) : std::nullopt;
}

Json JobStore::list_for(const Viewer& viewer) const {
    std::lock_guard lock(mutex_);
    Json views = Json::array();
    for (const Json& job : jobs_)
        if (job_visible(job, viewer)) views.push_back(job_view(job));
    return views;
}

Json JobStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

void JobStore::stop() {
    stopping_ = true;
    // Wakes a loop waiting for work so that it sees stopping and leaves.
    notifier_.notify();
}

Result<JobStorePtr> load_job_store(const std::filesystem::path& home) {
    Result<std::optional<Json>> file = read_job_file(home);
    if (!file) return fail(file.error());
    Json jobs = file->value_or(Json::array());
    bool changed = false;
    for (Json& job : jobs) {
        if (job.is_object() && job.contains("params")) {
            JobParams params = job_params_from_json(job["params"]);
            bool stored = false;
            // A failure is only logged: the job keeps its params as they were and the server still
            // starts.
            Status apart = store_job_masks(home, params, &stored);
            if (!apart)
                log_line(home, fmt::format("jobs.json: the masks of a job could not be stored apart: {}", apart.error()));
            else if (stored) {
                job["params"] = job_params_json(params);
                changed = true;
            }
        }
        // A job that was running when the server stopped starts over from the beginning.
        if (has_status(job, JobStatus::Running)) {
            set_job_status(job, JobStatus::Queued);
            job["progress"] = 0;
            job["message"] = "queued again after a restart";
        }
        // The runner names the output file after the id.
        const std::string* id = json_string(job, "id");
        // A queued job without a usable id is failed now, before the runner builds a file name
        // from it.
        if (has_status(job, JobStatus::Queued) && !(id && valid_job_id(*id))) {
            log_line(home, fmt::format("jobs.json: the queued job {} has an id this program does not make; it is "
                                       "marked failed",
                                       compact_json(job.value("id", Json()))));
            set_job_status(job, JobStatus::Failed);
            job["message"] = "this job's id is damaged";
        }
    }
    return JobStorePtr(std::make_shared<JobStore>(home, std::move(jobs), changed));
}

asio::awaitable<Json> list_jobs(JobStore& store, Viewer viewer) { co_return store.list_for(viewer); }

asio::awaitable<void> add_job(JobStore& store, JobRecord record) { co_await store.add(std::move(record)); }

}  // namespace bc
