#include "server/runtime_tasks.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "home/log.hpp"
#include "http/replies.hpp"
#include "runtime/setup.hpp"
#include "runtime/worker_process.hpp"
#include "server/app_state.hpp"
#include "server/context.hpp"

namespace bc {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// A background task outlives its request: it runs on the server's executor,
// not on the strand of the connection that asked for it.
asio::any_io_executor server_executor(const asio::any_io_executor& executor) {
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
    return executor;
}

}  // namespace

Result<std::string> start_runtime_task(TaskList& tasks, const RuntimeTask& task) {
    TaskList::Exclusive started = tasks.start_unless_running(task.label, kRuntimeTaskLabels);
    if (started.id) return std::move(*started.id);
    for (const RuntimeTask& other : {kSetupTask, kGetReadyTask})
        if (started.running == other.label) return fail(std::string(other.busy_text));
    return fail(std::string(task.busy_text));
}

LineCallback task_line_callback(fs::path home, std::string task_id, TaskListPtr tasks, std::string_view prefix) {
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

asio::awaitable<void> setup_task(std::string task_id, fs::path home, TaskListPtr tasks) {
    std::optional<std::string> error;
    try {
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
    if (!id) co_return error_reply(400, id.error());
    co_await lock_and_stop_worker(*ctx.state.worker);
    asio::co_spawn(server_executor(co_await asio::this_coro::executor),
                   setup_task(*id, ctx.state.home, ctx.state.tasks), asio::detached);
    co_return json_response(Json{{"task", *id}});
}

}  // namespace bc
