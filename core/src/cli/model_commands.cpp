/*
 * Sets which model is in use, or adds a custom model to the catalog, and prints a one-line
 * confirmation on the standard output. Failures are returned without printing anything, for the
 * caller to report.
 */
#include "cli/model_commands.hpp"

#include <iostream>

#include <fmt/format.h>

#include "models/catalog.hpp"
#include "models/choice.hpp"

namespace bc {

Status run_use_command(const std::filesystem::path& home, const cli::Use& command) {
    if (Status s = use_model(home, command.model); !s) return s;
    std::cout << fmt::format("{} is now in use\n", command.model);
    return {};
}

Status run_add_model_command(const std::filesystem::path& home, const cli::AddModel& command) {
    // An empty name is passed on as it is. The printed name and id come from the added entry, not
    // from the command line.
    auto added = add_custom_model(home, command.repo, command.role, command.name);
    if (!added) return fail(added.error());
    std::cout << fmt::format("added {} ({}); download it with: brindlecast install {}\n", json_text(*added, "name"),
                             command.role, json_text(*added, "id"));
    return {};
}

}  // namespace bc
