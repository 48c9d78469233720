#pragma once
// API mode in the server: POST /api/mode, and the layer that hands the GPU
// server's routes to it while the mode is on.

#include <memory>

#include "server/context.hpp"

namespace bc {

asio::awaitable<Response> set_mode_handler(Context& ctx);

// The innermost layer, around every route and the answers for unknown paths.
Layer api_mode_forwarder(const std::shared_ptr<AppState>& state);

}  // namespace bc
