#pragma once
// The owner's site account over HTTP: the sign-in code, signing in and out,
// and publishing a result. The site calls run on the blocking pool.

#include "server/context.hpp"

namespace bc {

asio::awaitable<Response> send_code_handler(Context& ctx);
asio::awaitable<Response> verify_code_handler(Context& ctx);
asio::awaitable<Response> sign_out_handler(Context& ctx);
asio::awaitable<Response> publish_handler(Context& ctx);

}  // namespace bc
