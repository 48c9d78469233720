#pragma once
// The job list of the server: every job record in creation order, held in
// memory under an asynchronous mutex and written whole to jobs.json after
// every change; and the notifier that wakes the queue loop.

#include <filesystem>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json_text.hpp"
#include "server/async.hpp"

namespace bc {

struct JobStore {
    std::filesystem::path home;
    AsyncMutex mutex;
    Json jobs = Json::array();  // guarded by `mutex`
    Notifier notifier;          // job creation wakes the queue loop
};

using JobStorePtr = std::shared_ptr<JobStore>;

// jobs.json read at server start; every "running" job is queued again in
// memory only (the file keeps its text until the next save).
JobStorePtr load_job_store(const std::filesystem::path& home);

// The views of the jobs `viewer` may see ("owner" sees all), without params.
boost::asio::awaitable<Json> list_jobs(JobStore& store, std::string_view viewer);

}  // namespace bc
