#pragma once
// Runs the built executable as a user would, collecting its streams.

#include <string>
#include <vector>

namespace bc::testing {

struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// `env` entries are NAME=VALUE, added for this run only.
ProgramRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

}  // namespace bc::testing
