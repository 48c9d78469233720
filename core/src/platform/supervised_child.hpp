#pragma once
// A child that shares our terminal and is kept running by its parent (the
// supervisor's server): started with a changed environment, told of Ctrl-C
// and SIGTERM, waited for.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace bc::platform {

// The process's own arguments without the program's path, as the user typed them.
std::vector<std::string> own_arguments();

struct SupervisedRun {
    std::optional<ChildEnd> end;  // nothing when it could not be started or waited for
    std::string start_error;
    bool stop_requested = false;  // Ctrl-C or SIGTERM arrived while it ran
};

// Runs the program with our environment less `unset` and plus `set`. Ctrl-C
// is passed on as Ctrl-C and SIGTERM as a request to exit; both are watched
// from before the child exists, so none slips past.
SupervisedRun run_supervised_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& unset,
                                   const std::vector<std::pair<std::string, std::string>>& set);

}  // namespace bc::platform
