#pragma once
// GET /api/state: everything the page shows about the server, read afresh
// for every request (what the home's files give is kept while their bytes
// stay the same: server/state_files.hpp). Key holders get the shared members only.

#include "server/context.hpp"

namespace bc {

asio::awaitable<Response> state_handler(Context& ctx);

}  // namespace bc
