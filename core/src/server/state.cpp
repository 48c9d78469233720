#include "server/state.hpp"

#include <chrono>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "http/replies.hpp"
#include "jobs/job_store.hpp"
#include "models/choice.hpp"
#include "models/move.hpp"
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
// a request that reads the very same bytes again takes it as it is. Members
// are kept as the answer's JSON text, and the paths the answer looks at are
// made once with them.
struct StateFiles {
    std::optional<std::string> settings_text;
    std::optional<std::string> catalog_text;
    std::vector<std::optional<fs::path>> manifest_paths;  // per catalog entry
    std::vector<ManifestFile> manifests;

    Json settings;
    fs::path models;
    bool own_models_dir = false;  // the settings name a folder of the user's: never created
    RuntimeReadyFiles runtime;
    bool can_select = false, can_final = false, can_image = false, can_direct = false;
    std::optional<GpuServerAddress> gpu;
    // Member texts: "missing" without and with the runtime, and the settings' own.
    std::string missing_text[2];
    std::string models_text, models_dir_text, home_text, site_text, mode_text, api_text, chosen_text;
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
        const std::string name = id ? *id : std::string();
        files->manifest_paths.push_back(manifest_path(models_holding(models.models, models.moving_to, name), name));
    }
    files->manifests = models.manifests;
    files->models = models.models;
    files->runtime = runtime_ready_files(home);
    files->can_select = models.chosen_for("select") != nullptr;
    files->can_final = models.chosen_for("video") != nullptr;
    files->can_image = models.chosen_for("image") != nullptr;
    files->can_direct = models.chosen_for("director") != nullptr;
    files->gpu = api_mode_from_settings(models.settings);
    Json missing_ids = Json::array();
    std::uint64_t missing_bytes = 0;
    for (const CatalogEntry* e : missing_models(models)) {
        const Json* id = json_member(*e, "id");
        missing_ids.push_back(id ? *id : Json());
        missing_bytes = add_sizes(missing_bytes, size_value(json_member(*e, "approxBytes")).value_or(0));
    }
    for (bool runtime : {false, true})
        files->missing_text[runtime] =
            compact_json(Json{{"runtime", !runtime}, {"models", missing_ids}, {"bytes", missing_bytes}});
    const Json& settings = models.settings;
    files->own_models_dir = chosen_models_dir(settings).has_value();
    files->models_dir_text = compact_json(Json(path_text(models.models)));
    files->home_text = compact_json(Json(path_text(home)));
    files->site_text = compact_json(site_account_from_settings(settings));
    const std::string* mode = json_string(settings, "mode");
    files->mode_text = compact_json(Json(mode && *mode == "api" ? "api" : "local"));
    const Json* api = json_member(settings, "api");
    const Json* url = api ? json_member(*api, "url") : nullptr;
    files->api_text = compact_json(Json{{"url", url ? *url : Json()}, {"hasKey", api && json_string(*api, "key") != nullptr}});
    files->chosen_text = compact_json(Json(json_string(settings, "modelsDir") != nullptr));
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
    for (std::size_t i = 0; same && i < kept->manifest_paths.size(); ++i)
        same = read_manifest_at(kept->manifest_paths[i]) == kept->manifests[i];
    if (same) return kept;
    const bool keep = settings_text.ok();
    auto made = make_state_files(home, std::move(settings_text), std::move(catalog_text));
    if (keep) cache.put(made);
    return made;
}

const char* flag(bool b) { return b ? "true" : "false"; }

// The owner's own members.
void add_owner_members(JsonObjectText& out, const AppState& state, const StateFiles& files, bool runtime) {
    out.set("missing", files.missing_text[runtime]);
    // The folders are made again when they were removed, as every reader of them does.
    std::error_code ec;
    const bool there = files.own_models_dir ? std::filesystem::is_directory(files.models, ec)
                                           : platform::make_dir(files.models, platform::Access::Private);
    auto free = platform::free_space(files.models);
    out.set("free", free ? std::to_string(*free) : std::string("null"));
    out.set("modelsDir", files.models_dir_text);
    out.set("modelsChosen", files.chosen_text);
    out.set("modelsMissing", flag(!there));
    const std::optional<std::filesystem::path> moving_to = unfinished_models_move(files.settings);
    out.set_value("modelsMove", moving_to ? Json{{"to", path_text(*moving_to)},
                                                 {"text", unfinished_move_text(*moving_to)},
                                                 {"finish", finish_move_text(*moving_to)}}
                                          : Json());
    out.set_value("tasks", state.tasks->snapshot());
    out.set("home", files.home_text);
    out.set_value("filesToken", Json(files_token(state.token)));
    out.set_value("outputs", Json(path_text(outputs_dir(state.home, files.settings))));
    const AppState::Gpu gpu = state.gpu;
    out.set("gpu", gpu == AppState::Gpu::Unknown ? "null" : flag(gpu == AppState::Gpu::Present));
    out.set("uptime", std::to_string(uptime_seconds(state)));
    out.set("site", files.site_text);
    out.set("mode", files.mode_text);
    out.set("api", files.api_text);
    out.set("models", files.models_text);
}

Response state_reply(const JsonObjectText& out) {
    Response r = json_response(Json::object());
    r.body = out.text();
    return r;
}

}  // namespace

asio::awaitable<Response> state_handler(Context& ctx) {
    const Caller caller = ctx.caller();
    if (auto refused = refuse_nobody(caller)) co_return *refused;
    AppState& state = ctx.state;

    // A quick look that does not wait for a worker start in progress.
    const bool worker = worker_running(*state.worker);
    JsonObjectText out;
    out.set("who", caller.owner() ? R"("owner")" : R"("key")");
    out.set("build", std::to_string(kBuild));
    out.set_value("version", Json(kVersion));
    out.set_value("jobs", co_await list_jobs(*state.jobs, caller.viewer()));
    out.set("worker", flag(worker));

    // The settings, catalog and model folders are read once for the whole
    // answer. Here, not in the blocking pool: a few small reads and stats,
    // quicker than the two hand-offs between threads, which were most of
    // the cost of a page's polls.
    const auto& home = state.home;
    std::shared_ptr<const StateFiles> files = state_files(home, *state.state_files);
    out.set("canSelect", flag(files->can_select));
    out.set("canFinal", flag(files->can_final));
    out.set("canImage", flag(files->can_image));
    out.set("canDirect", flag(files->can_direct));
    const bool runtime = files->runtime.ready();
    out.set("runtime", flag(runtime));
    if (caller.owner()) add_owner_members(out, state, *files, runtime);
    // A link start can take a minute: the state shows the link as it stands.
    if (caller.owner()) out.set_value("link", shown_link(*state.link));

    if (!files->gpu) co_return state_reply(out);
    // The GPU server's own look at its GPU server would come back here.
    if (ctx.headers().has(kForwardedMarker)) co_return error_reply(508, kForwardLoopText);
    // API mode: the GPU server's jobs, worker and abilities stand in for ours.
    out.set("mode", R"("api")");
    auto probe = [home, gpu = *files->gpu] { return gpu_server_members(home, gpu); };
    const Json gpu = co_await run_blocking(*state.gpu_calls, probe);
    for (const auto& [key, value] : gpu.items()) out.set_value(key, value);
    out.set("runtime", "true");
    if (caller.owner()) out.set("missing", R"({"bytes":0,"models":[],"runtime":false})");
    co_return state_reply(out);
}

}  // namespace bc
