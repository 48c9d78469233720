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

}  // namespace

// What the answer takes from settings.json, catalog.json and the model
// folders, with the bytes it was made from. Making it (parsing, the catalog,
// the models report) costs far more than reading those few small files, so
// a request that reads the very same bytes again takes it as it is.
struct StateFiles {
    std::optional<std::string> settings_text;
    std::optional<std::string> catalog_text;
    std::vector<std::string> ids;  // per catalog entry, "" for none
    std::vector<ManifestFile> manifests;

    Json settings;
    fs::path models;
    bool can_select = false, can_final = false, can_image = false, can_direct = false;
    std::optional<GpuServerAddress> gpu;
    Json missing_ids;
    std::uint64_t missing_bytes = 0;
    std::string models_text;  // the models report, serialised
};

std::shared_ptr<const StateFiles> StateFilesCache::get() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void StateFilesCache::put(std::shared_ptr<const StateFiles> files) {
    std::lock_guard lock(mutex_);
    last_ = std::move(files);
}

namespace {

std::shared_ptr<const StateFiles> make_state_files(const fs::path& home, Result<std::optional<std::string>> settings_text,
                                                   std::optional<std::string> catalog_text) {
    auto files = std::make_shared<StateFiles>();
    ModelSnapshot models = read_model_snapshot(home, load_settings_from(home, settings_text), catalog_text);
    files->settings_text = settings_text ? *settings_text : std::nullopt;
    files->catalog_text = std::move(catalog_text);
    for (const CatalogEntry& e : models.catalog) {
        const std::string* id = json_string(e, "id");
        files->ids.push_back(id ? *id : std::string());
    }
    files->manifests = models.manifests;
    files->models = models.models;
    files->can_select = models.chosen_for("select") != nullptr;
    files->can_final = models.chosen_for("video") != nullptr;
    files->can_image = models.chosen_for("image") != nullptr;
    files->can_direct = models.chosen_for("director") != nullptr;
    files->gpu = api_mode_from_settings(models.settings);
    files->missing_ids = Json::array();
    for (const CatalogEntry* e : missing_models(models)) {
        const Json* id = json_member(*e, "id");
        files->missing_ids.push_back(id ? *id : Json());
        files->missing_bytes = add_sizes(files->missing_bytes, size_value(json_member(*e, "approxBytes")).value_or(0));
    }
    files->settings = models.settings;
    files->models_text = compact_json(model_states(std::move(models)));
    return files;
}

// The kept part when the files hold the bytes it was made from, else one made afresh.
std::shared_ptr<const StateFiles> state_files(const fs::path& home, StateFilesCache& cache) {
    Result<std::optional<std::string>> settings_text = read_store_text(HomeLayout{home}.settings());
    std::optional<std::string> catalog_text = read_catalog_text(home);
    std::shared_ptr<const StateFiles> kept = cache.get();
    // An unreadable settings file is never kept: its error is logged as it comes.
    bool same = kept && settings_text && *settings_text == kept->settings_text && catalog_text == kept->catalog_text;
    for (std::size_t i = 0; same && i < kept->ids.size(); ++i)
        same = read_manifest_file(kept->models, kept->ids[i]) == kept->manifests[i];
    if (same) return kept;
    const bool keep = settings_text.ok();
    auto made = make_state_files(home, std::move(settings_text), std::move(catalog_text));
    if (keep) cache.put(made);
    return made;
}

// The owner's own members.
void add_owner_members(Json& out, const AppState& state, const StateFiles& files, bool runtime) {
    const auto& home = state.home;
    const Json& settings = files.settings;
    out["missing"] = Json{{"runtime", !runtime}, {"models", files.missing_ids}, {"bytes", files.missing_bytes}};
    // The folders are made again when they were removed, as every reader of them does.
    const fs::path models = models_dir(home, settings);
    auto free = platform::free_space(models);
    out["free"] = free ? Json(*free) : Json();
    out["modelsDir"] = path_text(models);
    out["modelsChosen"] = json_string(settings, "modelsDir") != nullptr;
    std::error_code ec;
    out["modelsMissing"] = !std::filesystem::is_directory(models, ec);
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
    out["models"] = nullptr;  // written from files.models_text
}

}  // namespace

namespace {

Response state_reply(Json&& snap, const StateFiles& files) {
    if (!snap.contains("models")) return json_response(snap);
    Response r = json_response(Json::object());
    r.body = compact_json_with(std::move(snap), "models", files.models_text);
    return r;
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

    // The settings, catalog and model folders are read once for the whole
    // answer. Here, not in the blocking pool: a few small reads and stats,
    // quicker than the two hand-offs between threads, which were most of
    // the cost of a page's polls.
    const auto& home = state.home;
    std::shared_ptr<const StateFiles> files = state_files(home, *state.state_files);
    snap["canSelect"] = files->can_select;
    snap["canFinal"] = files->can_final;
    snap["canImage"] = files->can_image;
    snap["canDirect"] = files->can_direct;
    const bool runtime = runtime_ready(home);
    snap["runtime"] = runtime;
    if (caller.owner()) add_owner_members(snap, state, *files, runtime);
    // Waits for a link start in progress, but not for other state requests.
    if (caller.owner()) snap["link"] = co_await shown_link(*state.link);

    if (!files->gpu) co_return state_reply(std::move(snap), *files);
    // API mode: the GPU server's jobs, worker and abilities stand in for ours.
    snap["mode"] = "api";
    auto probe = [home, gpu = *files->gpu] { return gpu_server_members(home, gpu); };
    snap.update(co_await run_blocking(*state.gpu_calls, probe));
    snap["runtime"] = true;
    if (caller.owner()) snap["missing"] = Json{{"runtime", false}, {"models", Json::array()}, {"bytes", 0}};
    co_return state_reply(std::move(snap), *files);
}

}  // namespace bc
