#pragma once

#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace bc {

// Hands long work to the running server (POST `route`) and follows its task in
// /api/state every 800 ms, printing progress, until it is done or failed.
Status follow_server_task(const std::filesystem::path& home, std::string_view route);

}  // namespace bc
