#pragma once
// POST /api/models/:id/install and /reinstall: each starts the "install {id}"
// task, which runs install_model on the blocking pool and writes its
// progress into the task.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"

namespace bc {

struct AppState;
struct Context;

// 400 for a model the catalog lacks, one already downloading, or while the
// models folder moves; else the task is started and 200 {"task": id}.
Response start_install(AppState& state, const boost::asio::any_io_executor& executor, const std::string& id,
                       bool repair);

boost::asio::awaitable<Response> install_model_handler(Context& ctx);
// Stops the worker first: a repair replaces files it may hold open.
boost::asio::awaitable<Response> reinstall_model_handler(Context& ctx);

}  // namespace bc
