#pragma once
// The owner's logs view and the stop and restart routes.

#include <filesystem>
#include <string>

#include "server/context.hpp"

namespace bc {

// The last 200 lines of a log joined with "\n"; bytes that are not UTF-8 are
// replaced. Only the end of the file is read, however big it is.
std::string log_tail(const std::filesystem::path& path);

asio::awaitable<Response> logs_handler(Context& ctx);
Response stop_handler(Context& ctx);
Response restart_handler(Context& ctx);

}  // namespace bc
