#pragma once

#include <filesystem>

#include "result.hpp"

namespace bc {

Status write_worker_files(const std::filesystem::path& home);

}  // namespace bc
