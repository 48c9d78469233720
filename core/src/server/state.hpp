#pragma once
// GET /api/state: everything the page shows about the server, built afresh
// for every request. Key holders get the shared members only.

#include "server/context.hpp"

namespace bc {

asio::awaitable<Response> state_handler(Context& ctx);

}  // namespace bc
