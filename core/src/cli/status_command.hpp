#pragma once

#include <filesystem>

namespace bc {

// `status`: whether a server answers, its address, build, pid, queue and link. Never fails.
void run_status_command(const std::filesystem::path& home);

}  // namespace bc
