/*
 * Starts model installs as background tasks. start_install checks the catalog and then, in one
 * atomic step, registers a task unless an install of the same model or a model move is running. It
 * then spawns install_task detached on the server executor, and the reply carries only the task
 * id. install_task runs the blocking install on the pool, logs any failure and finishes the task.
 * The reinstall route stops the worker first and then starts a repair install.
 */
#include "server/install_routes.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "home/log.hpp"
#include "models/catalog.hpp"
#include "models/install.hpp"
#include "runtime/worker_process.hpp"
#include "server/app_state.hpp"
#include "server/caller.hpp"
#include "http/replies.hpp"
#include "server/context.hpp"
#include "server/runtime_tasks.hpp"

namespace bc {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

asio::awaitable<void> install_task(std::string task_id, fs::path home, std::string id, bool repair,
                                   TaskListPtr tasks, std::shared_ptr<BlockingPool> pool, ModelSources sources) {
    std::optional<std::string> error;
    try {
        // Capturing home, id and sources by reference holds because this coroutine's frame stays
        // suspended until run_blocking finishes.
        auto install = [&home, &id, repair, progress = task_progress_callback(task_id, tasks), &sources]() -> Status {
            auto done = install_model(home, id, repair, progress, sources);
            // Only success or the error text is kept; the install's result value is dropped.
            if (!done) return fail(done.error());
            return {};
        };
        Status done = co_await run_blocking(*pool, install);
        if (!done) error = done.error();
    } catch (const std::exception& e) {
        // A task left "running" would refuse this model's installs until a restart.
        error = e.what();
    }
    // Only failures are logged; success leaves the log untouched.
    if (error) log_line(home, fmt::format("install {} failed: {}", id, *error));
    // This line is reached after success, failure or an exception, so the task never stays
    // running.
    task_finish(*tasks, task_id, error);
}

}  // namespace

Response start_install(AppState& state, const asio::any_io_executor& executor, const std::string& id, bool repair) {
    // Unknown ids are refused before any task exists.
    if (!find_catalog_entry(state.home, id)) return error_reply(ErrorKind::Invalid, fmt::format("{} is not a brindlecast model", id));
    const std::string label = fmt::format("{}{}", kInstallLabelPrefix, id);
    // The test and the start are one step: two requests cannot both start.
    TaskList::Exclusive started = state.tasks->start_unless_running_if(
        label, [&](std::string_view running) { return running == label || running == kMoveModelsLabel; });
    // No id means a running task blocked the start, and `running` holds that task's label.
    if (!started.id) {
        if (started.running == kMoveModelsLabel) return error_reply(ErrorKind::Refused, std::string(kMovingText));
        return error_reply(ErrorKind::Refused, fmt::format("{} is already downloading", id));
    }
    // Detached: the request returns at once, and the install's outcome is read later from the task
    // list.
    asio::co_spawn(server_executor(executor),
                   install_task(*started.id, state.home, id, repair, state.tasks, state.blocking, state.sources),
                   asio::detached);
    return json_response(Json{{"task", *started.id}});
}

asio::awaitable<Response> install_model_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    const auto executor = co_await asio::this_coro::executor;
    // false asks for a plain install, not a repair.
    co_return start_install(ctx.state, executor, ctx.param("id"), false);
}

asio::awaitable<Response> reinstall_model_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    // The worker is stopped under the slot lock before the repair, and it stays stopped even if
    // the install is then refused.
    co_await lock_and_stop_worker(*ctx.state.worker);
    const auto executor = co_await asio::this_coro::executor;
    co_return start_install(ctx.state, executor, ctx.param("id"), true);
}

}  // namespace bc
