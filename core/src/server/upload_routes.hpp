#pragma once
// The upload route; the storing itself is storage/uploads.hpp.

#include "http/http.hpp"

namespace bc {

struct Context;

// POST /api/upload {data}: {id}.
asio::awaitable<Response> upload_handler(Context& ctx);

}  // namespace bc
