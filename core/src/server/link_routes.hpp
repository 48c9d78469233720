#pragma once
// The owner's internet link over HTTP: start (or answer the running link) and stop.

#include "server/context.hpp"

namespace bc {

asio::awaitable<Response> link_start_handler(Context& ctx);
asio::awaitable<Response> link_stop_handler(Context& ctx);

}  // namespace bc
