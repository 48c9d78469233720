/*
 * Handlers and background coroutines for the two runtime tasks, setup and get ready. A handler
 * checks that the caller is the owner, claims its label in the shared TaskList, stops the worker,
 * then spawns the task on the server executor and answers with the task id at once. While the task
 * runs, the line and progress callbacks feed the task's record, and task_finish closes the record
 * with the first error met. Only one of the two labels can run at a time, and get ready also waits
 * out a models move.
 */
#include "server/runtime_tasks.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "http/replies.hpp"
#include "models/choice.hpp"
#include "models/move.hpp"
#include "models/report.hpp"
#include "runtime/setup.hpp"
#include "runtime/worker_process.hpp"
#include "server/app_state.hpp"
#include "server/context.hpp"

namespace bc {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The bytes counted for the Python runtime when it is not ready yet.
constexpr std::uint64_t kRuntimeNeed = 8'000'000'000;
// Added on top of every need before it is compared with the free space.
constexpr std::uint64_t kReadyMargin = 2'000'000'000;

}  // namespace

asio::any_io_executor server_executor(const asio::any_io_executor& executor) {
    // A strand belongs to one connection, so its inner executor is used and the spawned task does
    // not stay tied to that connection. Any other executor is used as it is.
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
    return executor;
}

Result<std::string> start_runtime_task(TaskList& tasks, const RuntimeTask& task) {
    // Claims the label only when neither runtime label is running; otherwise `started.running`
    // names the label that holds it.
    TaskList::Exclusive started = tasks.start_unless_running(task.label, kRuntimeTaskLabels);
    if (started.id) return std::move(*started.id);
    // The refusal quotes the task that is actually running. If it matches neither label, the asked
    // task's own busy text is used.
    for (const RuntimeTask& other : {kSetupTask, kGetReadyTask})
        if (started.running == other.label) return fail(std::string(other.busy_text));
    return fail(std::string(task.busy_text));
}

LineCallback task_line_callback(fs::path home, std::string task_id, TaskListPtr tasks, std::string_view prefix) {
    // Every capture is taken by value, so the callback can outlive the request that made it.
    return [home = std::move(home), id = std::move(task_id), tasks = std::move(tasks),
            prefix = std::string(prefix)](std::string_view line) {
        // The file write stays outside the task list's lock.
        log_line(home, prefix + std::string(line));
        tasks->add_line(id, line);
    };
}

LineCallback setup_line_callback(fs::path home, std::string task_id, TaskListPtr tasks) {
    return task_line_callback(std::move(home), std::move(task_id), std::move(tasks), "setup: ");
}

LineCallback get_ready_line_callback(fs::path home, std::string task_id, TaskListPtr tasks) {
    return task_line_callback(std::move(home), std::move(task_id), std::move(tasks), "get ready: ");
}

ProgressCallback task_progress_callback(std::string task_id, TaskListPtr tasks) {
    return [id = std::move(task_id), tasks = std::move(tasks)](std::uint64_t done, std::uint64_t total,
                                                               std::string_view what) {
        tasks->progress(id, done, total, what);
    };
}

asio::awaitable<void> setup_task(std::string task_id, fs::path home, TaskListPtr tasks) {
    std::optional<std::string> error;
    try {
        // Both a failed Status and a thrown exception end up in `error`, so task_finish is reached
        // on every path.
        Status done = co_await setup_runtime(home, setup_line_callback(home, task_id, tasks));
        if (!done) error = done.error();
    } catch (const std::exception& e) {
        // A task left "running" would refuse every later setup.
        error = e.what();
    }
    task_finish(*tasks, task_id, error);
}

asio::awaitable<Response> runtime_setup_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    // The task is listed before the worker stops, so a second request is refused at once.
    Result<std::string> id = start_runtime_task(*ctx.state.tasks, kSetupTask);
    if (!id) co_return error_reply(ErrorKind::Invalid, id.error());
    co_await lock_and_stop_worker(*ctx.state.worker);
    // Logs how the spawned coroutine itself ended, including an exception that escaped it.
    auto on_end = [home = ctx.state.home](std::exception_ptr error) { log_task_end(home, "setup", error); };
    const auto executor = server_executor(co_await asio::this_coro::executor);
    asio::co_spawn(executor, setup_task(*id, ctx.state.home, ctx.state.tasks), std::move(on_end));
    co_return json_response(Json{{"task", *id}});
}

}  // namespace bc

namespace bc {

namespace {

asio::awaitable<Status> get_ready(const std::string& task_id, const fs::path& home, const std::vector<Json>& missing,
                                  const TaskListPtr& tasks, BlockingPool& pool, const ModelSources& sources) {
    const LineCallback line = get_ready_line_callback(home, task_id, tasks);
    // The runtime is set up first because the model installs below come after it. A setup failure
    // returns before any download starts.
    if (!runtime_ready(home)) {
        line("setting up the Python runtime");
        Status set_up = co_await setup_runtime(home, line);
        if (!set_up) co_return set_up;
    }
    for (const Json& entry : missing) {
        const std::string id(json_text(entry, "id"));
        const std::string* name = json_string(entry, "name");
        // Shows the model's name, or its id when there is no name, with the approximate size; a
        // missing size is shown as 0.
        line(fmt::format("downloading {} ({})", name ? *name : id,
                         human_size(size_value(json_member(entry, "approxBytes")).value_or(0))));
        // install_model blocks, so it runs on the blocking pool. Its Result is reduced to a
        // Status, and its progress goes into this task's record.
        auto install = [home, id, progress = task_progress_callback(task_id, tasks), sources]() -> Status {
            auto done = install_model(home, id, false, progress, sources);
            if (!done) return fail(done.error());
            return {};
        };
        Status installed = co_await run_blocking(pool, install);
        // Stops at the first failed install; the models after it are left untouched.
        if (!installed) co_return installed;
    }
    line("everything is ready");
    co_return Status{};
}

}  // namespace

asio::awaitable<void> get_ready_task(std::string task_id, fs::path home, std::vector<Json> missing, TaskListPtr tasks,
                                     std::shared_ptr<BlockingPool> pool, ModelSources sources) {
    std::optional<std::string> error;
    try {
        Status done = co_await get_ready(task_id, home, missing, tasks, *pool, sources);
        if (!done) error = done.error();
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Only failures are logged here. Success is already in the log through the "everything is
    // ready" line.
    if (error) log_line(home, fmt::format("get ready failed: {}", *error));
    task_finish(*tasks, task_id, error);
}

asio::awaitable<Response> ready_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    const fs::path& home = ctx.state.home;
    // A quick refusal before the disk sizes are worked out. The check at the start below is what
    // actually enforces it.
    if (task_running(*ctx.state.tasks, kGetReadyTask.label)) co_return error_reply(ErrorKind::Refused, std::string(kGetReadyTask.busy_text));

    std::vector<Json> missing = missing_models(home);
    std::uint64_t model_bytes = 0;
    // Sums the approxBytes of each missing model; an entry without a size counts as 0.
    for (const Json& e : missing) model_bytes = add_sizes(model_bytes, size_value(json_member(e, "approxBytes")).value_or(0));
    const std::uint64_t runtime_bytes = runtime_ready(home) ? 0 : kRuntimeNeed;
    const fs::path models = models_dir(home);
    // When the models folder and the home are on one drive, the runtime's bytes are charged to the
    // models row and the home row is set to 0, so one disk is not checked twice. Example:
    // 3'000'000'000 bytes of models with no runtime on one drive gives 11'000'000'000 bytes for
    // the models, refused when under 13'000'000'000 are free.
    const bool together = same_drive(models, home);
    struct Need {
        fs::path folder;
        std::uint64_t bytes;
        std::string_view label;
    };
    const Need needs[] = {
        {models, together ? add_sizes(model_bytes, runtime_bytes) : model_bytes, "the models"},
        {home, together ? 0 : runtime_bytes, "the Python runtime"},
    };
    for (const Need& need : needs) {
        // Nothing to check for this row.
        if (need.bytes == 0) continue;
        const auto free = ctx.state.sources.free_space(need.folder);
        // When the free space cannot be read, the request is not refused.
        if (free && *free < add_sizes(need.bytes, kReadyMargin))
            co_return error_reply(ErrorKind::Refused, fmt::format("{} need about {} and {} has {} free: Models → Space, or choose "
                                                   "another place for the models",
                                                   need.label, human_size(need.bytes), need.folder.string(),
                                                   human_size(*free)));
    }

    // The models are moved under the installs' feet otherwise.
    TaskList::Exclusive started = ctx.state.tasks->start_unless_running_if(
        kGetReadyTask.label, [](std::string_view running) {
            // A models move also blocks get ready, because the installs write into the models
            // folder.
            return running == kSetupTask.label || running == kGetReadyTask.label || running == kMoveModelsLabel;
        });
    if (!started.id) {
        if (started.running == kSetupTask.label) co_return error_reply(ErrorKind::Refused, std::string(kSetupTask.busy_text));
        if (started.running == kGetReadyTask.label) co_return error_reply(ErrorKind::Refused, std::string(kGetReadyTask.busy_text));
        // Any other refusal comes from the predicate's third label, the models move.
        co_return error_reply(ErrorKind::Refused, std::string(kMovingText));
    }
    // The worker is stopped only after the task is listed, so a second request in the meantime is
    // refused.
    co_await lock_and_stop_worker(*ctx.state.worker);
    asio::co_spawn(server_executor(co_await asio::this_coro::executor),
                   get_ready_task(*started.id, home, std::move(missing), ctx.state.tasks, ctx.state.blocking,
                                  ctx.state.sources),
                   asio::detached);
    co_return json_response(Json{{"task", *started.id}});
}

}  // namespace bc
