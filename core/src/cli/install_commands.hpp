#pragma once
// `install`, `reinstall` and `ready`: through a running server's task when
// one answers (followed with progress), else in this process.

#include <filesystem>
#include <string_view>

#include "models/install.hpp"
#include "result.hpp"

namespace bc {

Status run_install_command(const std::filesystem::path& home, std::string_view model, bool repair,
                           const ModelSources& sources = {});
Status run_ready_command(const std::filesystem::path& home, const ModelSources& sources = {});

}  // namespace bc
