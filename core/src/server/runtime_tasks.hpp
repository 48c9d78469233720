#pragma once
// POST /api/runtime/setup and the background task it starts, and the line
// callbacks that feed a task's record.
//
// The setup and get-ready tasks both set up the runtime in the same folders,
// so one of them runs at a time: a second is refused with the text of the
// one that runs.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "blocking_pool.hpp"
#include "models/install.hpp"
#include "progress.hpp"

#include "http/http.hpp"
#include "result.hpp"
#include "runtime/run_lines.hpp"
#include "server/tasks.hpp"

namespace bc {

struct Context;

struct RuntimeTask {
    std::string_view label;
    std::string_view busy_text;  // the refusal while a task of this label runs
};

inline constexpr RuntimeTask kSetupTask{"setup", "the setup is already running"};
inline constexpr RuntimeTask kGetReadyTask{"get ready", "already getting ready"};
inline constexpr std::array<std::string_view, 2> kRuntimeTaskLabels{kSetupTask.label, kGetReadyTask.label};

// Starts `task` in the list unless a setup or get-ready task runs; then the
// running one's busy text.
Result<std::string> start_runtime_task(TaskList& tasks, const RuntimeTask& task);

// Logs "{prefix}{line}" first, then appends the line to the task's last 40.
LineCallback task_line_callback(std::filesystem::path home, std::string task_id, TaskListPtr tasks,
                                std::string_view prefix);
LineCallback setup_line_callback(std::filesystem::path home, std::string task_id, TaskListPtr tasks);
LineCallback get_ready_line_callback(std::filesystem::path home, std::string task_id, TaskListPtr tasks);
// Writes every (done, total, what) into the task.
ProgressCallback task_progress_callback(std::string task_id, TaskListPtr tasks);

// A background task outlives its request: it runs on the server's executor,
// not on the strand of the connection that asked for it.
boost::asio::any_io_executor server_executor(const boost::asio::any_io_executor& executor);

// Runs the runtime set-up and finishes the task with its outcome.
boost::asio::awaitable<void> setup_task(std::string task_id, std::filesystem::path home, TaskListPtr tasks);

// Owner only: stops the worker, starts the "setup" task, answers {"task": id}.
boost::asio::awaitable<Response> runtime_setup_handler(Context& ctx);

// Sets up the runtime when it is not ready, then installs each missing
// model in order, stopping at the first failure.
boost::asio::awaitable<void> get_ready_task(std::string task_id, std::filesystem::path home,
                                            std::vector<Json> missing, TaskListPtr tasks,
                                            std::shared_ptr<BlockingPool> pool, ModelSources sources);

// Owner only: refuses when the disks lack room for what is missing, stops the
// worker, starts the "get ready" task, answers {"task": id}.
boost::asio::awaitable<Response> ready_handler(Context& ctx);

}  // namespace bc
