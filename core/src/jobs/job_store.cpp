#include "jobs/job_store.hpp"

#include "home/home.hpp"
#include "home/settings.hpp"

namespace bc {

JobStorePtr load_job_store(const std::filesystem::path& home) {
    auto store = std::make_shared<JobStore>();
    store->home = home;
    if (auto text = read_text_file(HomeLayout{home}.jobs())) {
        if (auto parsed = parse_json(*text); parsed && parsed->is_array()) store->jobs = std::move(parsed).value();
    }
    for (Json& job : store->jobs) {
        const std::string* status = json_string(job, "status");
        if (!status || *status != "running") continue;
        job["status"] = "queued";
        job["progress"] = 0;
        job["message"] = "queued again after a restart";
    }
    return store;
}

boost::asio::awaitable<Json> list_jobs(JobStore& store, std::string_view viewer) {
    auto guard = co_await store.mutex.lock();
    Json views = Json::array();
    for (const Json& job : store.jobs) {
        if (viewer != kOwnerName) {
            const std::string* owner = json_string(job, "owner");
            if (!owner || *owner != viewer) continue;
        }
        Json view = job;
        if (view.is_object()) view.erase("params");
        views.push_back(std::move(view));
    }
    co_return views;
}

}  // namespace bc
