/*
 * Owner-only routes for disk space and the models folder: the space report, cleaning, removing a
 * model, moving the models folder, and the folder choices. Before anything changes the files, each
 * route checks the shared TaskList for a download, install or move that would conflict and refuses
 * if one is running. When model or runtime files change, the worker is stopped first. The models
 * move is started and claimed in one step, then runs on the blocking pool as its own task.
 */
#include "server/space_routes.hpp"

#include <exception>
#include <optional>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "home/log.hpp"
#include "models/clean.hpp"
#include "models/folders.hpp"
#include "models/move.hpp"
#include "models/space.hpp"
#include "runtime/worker_process.hpp"
#include "server/app_state.hpp"
#include "server/caller.hpp"
#include "http/replies.hpp"
#include "server/context.hpp"
#include "server/runtime_tasks.hpp"
#include "unicode_text.hpp"

namespace bc {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWaitForDownloads = "wait for the downloads to finish first";

// Any task whose label starts with the install prefix counts as a model install.
bool is_install(std::string_view label) { return label.starts_with(kInstallLabelPrefix); }
bool is_download(std::string_view label) {
    // Counts as a download: any install, the models move, and get ready.
    return is_install(label) || label == kMoveModelsLabel || label == kGetReadyTask.label;
}

// Runs synchronously on a blocking pool thread. Every outcome, including a thrown exception, is
// logged and closes the task.
void move_models_folder_task(fs::path home, TaskListPtr tasks, std::string id, std::string target) {
    std::optional<std::string> error;
    try {
        Status moved = move_models_dir(home, target, task_progress_callback(id, tasks));
        if (!moved) error = moved.error();
    } catch (const std::exception& e) {
        error = e.what();
    }
    log_line(home, error ? fmt::format("moving the models to {} failed: {}", target, *error)
                         : fmt::format("models are now in {}", target));
    task_finish(*tasks, id, error);
}

}  // namespace

asio::awaitable<Response> space_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    auto report = [home = ctx.state.home] { return space_report(home); };
    // If the report throws, the handler answers with an empty object instead of an error.
    try {
        Json r = co_await run_blocking(*ctx.state.blocking, report);
        co_return json_response(r);
    } catch (const std::exception&) {
    }
    co_return json_response(Json::object());
}

asio::awaitable<Response> clean_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    // `kind` is empty when the body is not an object; clean_space gets the kind as it is.
    const std::string kind(ctx.json.is_object() ? json_text(ctx.json, "what") : std::string_view{});
    TaskList& tasks = *ctx.state.tasks;
    if (kind == "runtime" && (task_running(tasks, kSetupTask.label) || task_running(tasks, kGetReadyTask.label)))
        co_return error_reply(ErrorKind::Refused, "the setup is running");
    // Staging folders of running work are not leftovers.
    if (kind == "partial" && tasks.any_running(is_download)) co_return error_reply(ErrorKind::Refused, kWaitForDownloads);
    if (kind == "unused" && task_running(tasks, kMoveModelsLabel)) co_return error_reply(ErrorKind::Refused, kMovingText);
    // Runtime and unused cleanups can delete files the worker uses, so the worker is stopped
    // first.
    if (kind == "runtime" || kind == "unused") co_await lock_and_stop_worker(*ctx.state.worker);
    auto clean = [home = ctx.state.home, kind] { return clean_space(home, kind); };
    try {
        Result<std::uint64_t> freed = co_await run_blocking(*ctx.state.blocking, clean);
        if (!freed) co_return error_reply(ErrorKind::Invalid, freed.error());
        co_return json_response(Json{{"freed", *freed}});
    } catch (const std::exception& e) {
        co_return error_reply(ErrorKind::Invalid, std::string(e.what()));
    }
}

asio::awaitable<Response> remove_model_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    const std::string& id = ctx.param("id");
    TaskList& tasks = *ctx.state.tasks;
    // Refused during a models move and during an install of this same id. Installs of other models
    // do not block it.
    if (task_running(tasks, kMoveModelsLabel)) co_return error_reply(ErrorKind::Refused, kMovingText);
    if (task_running(tasks, fmt::format("{}{}", kInstallLabelPrefix, id)))
        co_return error_reply(ErrorKind::Refused, fmt::format("{} is downloading: wait for it to finish first", id));
    co_await lock_and_stop_worker(*ctx.state.worker);
    // The model is removed after the worker has stopped.
    if (Status removed = remove_model(ctx.state.home, id); !removed) co_return error_reply(ErrorKind::Invalid, removed.error());
    co_return ok_reply();
}

asio::awaitable<Response> models_location_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    const std::string* path = ctx.json.is_object() ? json_string(ctx.json, "path") : nullptr;
    const std::string target(path ? trim_unicode_space(*path) : std::string_view{});
    TaskList& tasks = *ctx.state.tasks;
    // A quick refusal before the target is checked. The atomic start below is what actually
    // enforces it.
    if (tasks.any_running(is_download)) co_return error_reply(ErrorKind::Refused, kWaitForDownloads);
    // An empty or unsuitable target is refused here, before any task is listed.
    if (auto checked = check_models_target(ctx.state.home, target); !checked)
        co_return error_reply(ErrorKind::Invalid, checked.error());
    // Test and start in one step: a download started since cannot slip in.
    TaskList::Exclusive started = tasks.start_unless_running_if(kMoveModelsLabel, is_download);
    if (!started.id) co_return error_reply(ErrorKind::Refused, kWaitForDownloads);
    co_await lock_and_stop_worker(*ctx.state.worker);
    // The move is posted to the blocking pool and the handler answers with the task id without
    // waiting for the move.
    asio::post(*ctx.state.blocking, [home = ctx.state.home, list = ctx.state.tasks, id = *started.id, target] {
        move_models_folder_task(home, list, id, target);
    });
    co_return json_response(Json{{"task", *started.id}});
}

asio::awaitable<Response> drives_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    auto choices = [home = ctx.state.home] { return models_folder_choices(home); };
    // Failures to list the choices also come back as an empty object.
    try {
        Json r = co_await run_blocking(*ctx.state.blocking, choices);
        co_return json_response(r);
    } catch (const std::exception&) {
    }
    co_return json_response(Json::object());
}

}  // namespace bc
