#pragma once
// The model subcommands that change the owner's choices: `use` and `add-model`.
// They work on the home folder directly, whether or not a server runs.

#include <filesystem>

#include "cli/definition.hpp"
#include "result.hpp"

namespace bc {

Status run_use_command(const std::filesystem::path& home, const cli::Use& command);
Status run_add_model_command(const std::filesystem::path& home, const cli::AddModel& command);

}  // namespace bc
