#pragma once
// The owner's disk routes: the space report, cleaning, removing a model,
// moving the models folder (the "move models" task) and the drive list.
// Whole-tree file work runs on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"

namespace bc {

struct Context;

boost::asio::awaitable<Response> space_handler(Context& ctx);
// Stops the worker before "runtime" and "unused".
boost::asio::awaitable<Response> clean_handler(Context& ctx);
boost::asio::awaitable<Response> remove_model_handler(Context& ctx);
boost::asio::awaitable<Response> models_location_handler(Context& ctx);
boost::asio::awaitable<Response> drives_handler(Context& ctx);

}  // namespace bc
