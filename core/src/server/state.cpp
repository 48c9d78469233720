#include "server/state.hpp"

#include <chrono>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "http/replies.hpp"
#include "jobs/job_store.hpp"
#include "models/choice.hpp"
#include "models/report.hpp"
#include "platform/platform.hpp"
#include "runtime/setup.hpp"
#include "runtime/worker_process.hpp"
#include "server/app_state.hpp"
#include "site/account.hpp"
#include "remote/gpu_state.hpp"
#include "remote/mode.hpp"
#include "tunnel/link.hpp"
#include "version.hpp"

namespace bc {

namespace {

bool model_usable(const std::filesystem::path& home, std::string_view role) {
    return model_for_job(home, role).has_value();
}

std::string path_text(const std::filesystem::path& p) { return replace_invalid_utf8(p.string()); }

std::uint64_t uptime_seconds(const AppState& state) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.start_time);
    return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

Json missing_member(const std::filesystem::path& home, bool runtime) {
    Json ids = Json::array();
    std::uint64_t bytes = 0;
    for (const CatalogEntry& e : missing_models(home)) {
        const Json* id = json_member(e, "id");
        ids.push_back(id ? *id : Json());
        bytes = add_sizes(bytes, size_value(json_member(e, "approxBytes")).value_or(0));
    }
    return Json{{"runtime", !runtime}, {"models", ids}, {"bytes", bytes}};
}

// The owner's own members, read from the disk and the settings.
Json owner_members(const AppState& state, bool runtime) {
    const auto& home = state.home;
    Json out;
    out["models"] = model_states(home);
    out["missing"] = missing_member(home, runtime);
    const auto models = models_dir(home);
    auto free = platform::free_space(models);
    out["free"] = free ? Json(*free) : Json();
    out["modelsDir"] = path_text(models);
    Json settings = load_settings(home);
    out["modelsChosen"] = json_string(settings, "modelsDir") != nullptr;
    std::error_code ec;
    out["modelsMissing"] = !std::filesystem::is_directory(models, ec);
    out["tasks"] = state.tasks->snapshot();
    out["home"] = path_text(home);
    out["outputs"] = path_text(outputs_dir(home));
    out["uptime"] = uptime_seconds(state);
    out["site"] = site_account_summary(home);
    settings = load_settings(home);
    const std::string* mode = json_string(settings, "mode");
    out["mode"] = mode && *mode == "api" ? "api" : "local";
    const Json* api = json_member(settings, "api");
    const Json* url = api ? json_member(*api, "url") : nullptr;
    out["api"] = Json{{"url", url ? *url : Json()}, {"hasKey", api && json_string(*api, "key") != nullptr}};
    return out;
}

}  // namespace

asio::awaitable<Response> state_handler(Context& ctx) {
    const Caller caller = ctx.caller();
    if (auto refused = refuse_nobody(caller)) co_return *refused;
    AppState& state = ctx.state;

    // A quick look that does not wait for a worker start in progress.
    const bool worker = worker_running(*state.worker);
    Json snap;
    snap["who"] = caller.owner() ? "owner" : "key";
    snap["build"] = kBuild;
    snap["version"] = kVersion;
    snap["jobs"] = co_await list_jobs(*state.jobs, caller.viewer());
    snap["worker"] = worker;

    const auto home = state.home;
    auto read_disk = [&state, home, owner = caller.owner()] {
        Json r;
        r["canSelect"] = model_usable(home, "select");
        r["canFinal"] = model_usable(home, "video");
        r["canImage"] = model_usable(home, "image");
        r["canDirect"] = model_usable(home, "director");
        const bool runtime = runtime_ready(home);
        r["runtime"] = runtime;
        if (owner) r.update(owner_members(state, runtime));
        return r;
    };
    Json rest = co_await run_blocking(*state.blocking, read_disk);
    snap.update(rest);
    if (caller.owner()) {
        // Waits for a link start in progress, as the link's lock is held for all of it.
        auto guard = co_await state.link->lock.lock();
        snap["link"] = state.link->link ? link_info(*state.link->link) : Json::object();
    }

    std::optional<GpuServerAddress> gpu = api_mode_settings(home);
    if (!gpu) co_return json_response(snap);
    // API mode: the GPU server's jobs, worker and abilities stand in for ours.
    snap["mode"] = "api";
    auto probe = [home, gpu = *gpu] { return gpu_server_members(home, gpu); };
    snap.update(co_await run_blocking(*state.gpu_calls, probe));
    snap["runtime"] = true;
    if (caller.owner()) snap["missing"] = Json{{"runtime", false}, {"models", Json::array()}, {"bytes", 0}};
    co_return json_response(snap);
}

}  // namespace bc
