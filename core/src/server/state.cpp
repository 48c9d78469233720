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

std::string path_text(const std::filesystem::path& p) { return replace_invalid_utf8(p.string()); }

std::uint64_t uptime_seconds(const AppState& state) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.start_time);
    return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

Json missing_member(const ModelSnapshot& models, bool runtime) {
    Json ids = Json::array();
    std::uint64_t bytes = 0;
    for (const CatalogEntry* e : missing_models(models)) {
        const Json* id = json_member(*e, "id");
        ids.push_back(id ? *id : Json());
        bytes = add_sizes(bytes, size_value(json_member(*e, "approxBytes")).value_or(0));
    }
    return Json{{"runtime", !runtime}, {"models", std::move(ids)}, {"bytes", bytes}};
}

// The owner's own members, from the one look at the disk and the settings.
// The catalog's entries move into the report last, which uses the snapshot up.
void add_owner_members(Json& out, const AppState& state, ModelSnapshot&& models, bool runtime) {
    const auto& home = state.home;
    const Json& settings = models.settings;
    out["missing"] = missing_member(models, runtime);
    auto free = platform::free_space(models.models);
    out["free"] = free ? Json(*free) : Json();
    out["modelsDir"] = path_text(models.models);
    out["modelsChosen"] = json_string(settings, "modelsDir") != nullptr;
    std::error_code ec;
    out["modelsMissing"] = !std::filesystem::is_directory(models.models, ec);
    out["tasks"] = state.tasks->snapshot();
    out["home"] = path_text(home);
    out["outputs"] = path_text(outputs_dir(home, settings));
    out["uptime"] = uptime_seconds(state);
    out["site"] = site_account_from_settings(settings);
    const std::string* mode = json_string(settings, "mode");
    out["mode"] = mode && *mode == "api" ? "api" : "local";
    const Json* api = json_member(settings, "api");
    const Json* url = api ? json_member(*api, "url") : nullptr;
    out["api"] = Json{{"url", url ? *url : Json()}, {"hasKey", api && json_string(*api, "key") != nullptr}};
    out["models"] = model_states(std::move(models));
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

    // The settings, catalog and model folders are read once for the whole answer.
    const auto home = state.home;
    std::optional<GpuServerAddress> gpu;
    auto read_disk = [&state, &snap, &gpu, home, owner = caller.owner()] {
        ModelSnapshot models = read_model_snapshot(home, load_settings(home));
        snap["canSelect"] = models.chosen_for("select") != nullptr;
        snap["canFinal"] = models.chosen_for("video") != nullptr;
        snap["canImage"] = models.chosen_for("image") != nullptr;
        snap["canDirect"] = models.chosen_for("director") != nullptr;
        const bool runtime = runtime_ready(home);
        snap["runtime"] = runtime;
        gpu = api_mode_from_settings(models.settings);
        if (owner) add_owner_members(snap, state, std::move(models), runtime);
    };
    co_await run_blocking(*state.blocking, read_disk);
    // Waits for a link start in progress, but not for other state requests.
    if (caller.owner()) snap["link"] = co_await shown_link(*state.link);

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
