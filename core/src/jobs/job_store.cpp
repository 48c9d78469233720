#include "jobs/job_store.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "home/settings.hpp"

namespace bc {

namespace {

namespace fs = std::filesystem;

bool has_status(const Json& job, std::string_view status) {
    const std::string* s = json_string(job, "status");
    return s && *s == status;
}

bool waiting_or_working(const Json& job) { return has_status(job, "queued") || has_status(job, "running"); }

// The list as jobs.json holds it; nothing when there is no file. A damaged
// list is never written over: the server does not start until it is mended.
Result<std::optional<Json>> read_job_file(const fs::path& home) {
    const fs::path file = HomeLayout{home}.jobs();
    Result<std::optional<Json>> read = read_json_file(file);
    if (!read) return read;
    if (*read && !(*read)->is_array()) return fail(damaged_file_text(file, "it holds no list"));
    return read;
}

}  // namespace

bool valid_job_id(std::string_view id) {
    if (id.size() != 11 || id[0] != 'j') return false;
    return std::all_of(id.begin() + 1, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

JobRecord new_job_record(std::string_view owner, JobParams params) {
    return JobRecord{{"id", fmt::format("j{}", random_hex(5))},
                     {"owner", owner},
                     {"status", "queued"},
                     {"progress", 0},
                     {"message", "waiting"},
                     {"created", utc_timestamp()},
                     {"params", std::move(params)}};
}

bool job_visible(const Json& job, const Viewer& viewer) {
    if (viewer.sees_all()) return true;
    const std::string* owner = json_string(job, "owner");
    return owner && *owner == viewer.name();
}

JobView job_view(const Json& job) {
    JobView view = job;
    if (view.is_object()) view.erase("params");
    return view;
}

Json* find_job_record(Json& jobs, std::string_view id) {
    for (Json& job : jobs) {
        const std::string* job_id = json_string(job, "id");
        if (job_id && *job_id == id) return &job;
    }
    return nullptr;
}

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
    if (has_status(*job, "running")) {
        (*job)["cancel"] = true;
        (*job)["message"] = "stopping";
    } else if (has_status(*job, "queued")) {
        (*job)["status"] = "cancelled";
        (*job)["finished"] = now;
    }
    return true;
}

Result<JobStorePtr> load_job_store(const std::filesystem::path& home) {
    Result<std::optional<Json>> file = read_job_file(home);
    if (!file) return fail(file.error());
    auto store = std::make_shared<JobStore>();
    store->home = home;
    if (*file) {
        store->jobs = **file;
        store->saved = std::move(*file);
    }
    for (Json& job : store->jobs) {
        if (has_status(job, "running")) {
            job["status"] = "queued";
            job["progress"] = 0;
            job["message"] = "queued again after a restart";
        }
        // The runner names the output file after the id.
        const std::string* id = json_string(job, "id");
        if (has_status(job, "queued") && !(id && valid_job_id(*id))) {
            log_line(home, fmt::format("jobs.json: the queued job {} has an id this program does not make; it is "
                                       "marked failed",
                                       compact_json(job.value("id", Json()))));
            job["status"] = "failed";
            job["message"] = "this job's id is damaged";
        }
    }
    return store;
}

boost::asio::awaitable<std::optional<JobRecord>> find_job(JobStore& store, std::string_view id) {
    auto guard = co_await store.mutex.lock();
    const Json* job = find_job_record(store.jobs, id);
    co_return job ? std::optional<JobRecord>(*job) : std::nullopt;
}

boost::asio::awaitable<Json> list_jobs(JobStore& store, Viewer viewer) {
    auto guard = co_await store.mutex.lock();
    Json views = Json::array();
    for (const Json& job : store.jobs)
        if (job_visible(job, viewer)) views.push_back(job_view(job));
    co_return views;
}

void save_jobs(JobStore& store) {
    if (store.saved && *store.saved == store.jobs) return;
    if (Status written = write_file_atomic(HomeLayout{store.home}.jobs(), compact_json(store.jobs)); !written) {
        // The list in memory stays right; the next save writes it whole again.
        store.saved.reset();
        log_line(store.home, fmt::format("jobs.json could not be saved: {}", written.error()));
        return;
    }
    store.saved = store.jobs;
}

boost::asio::awaitable<void> add_job(JobStore& store, JobRecord record) {
    auto guard = co_await store.mutex.lock();
    store.jobs.push_back(std::move(record));
    prune_jobs(store.jobs);
    save_jobs(store);
    // Given while the lock is held, so the queue loop sees the new job once it gets the lock.
    store.notifier.notify();
}

}  // namespace bc
