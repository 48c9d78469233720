#pragma once

#include <filesystem>

#include "cli/definition.hpp"
#include "result.hpp"

namespace bc {

// `key new|list|remove`: works on settings.json whether or not a server runs.
Status run_key_command(const std::filesystem::path& home, const cli::KeyCommand& command);

}  // namespace bc
