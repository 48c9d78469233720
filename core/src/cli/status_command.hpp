#pragma once

#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace bc {

// `status`: whether a server answers, its address, build, pid, queue and link. Never fails.
void run_status_command(const std::filesystem::path& home);

// `stop`, `restart`: posts the command; prints "not running" or "done".
Status post_server_command(const std::filesystem::path& home, std::string_view path);

}  // namespace bc
