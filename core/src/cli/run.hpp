#pragma once

#include <string>
#include <vector>

namespace bc {

// Exit codes of the command line.
enum class ExitCode : int {
    Ok = 0,
    Failed = 1,
    Refused = 2,  // the parser refused the command line
};

// The command line's body: parse, apply --home, run one subcommand.
// args[0] is the program's path.
int run_cli(const std::vector<std::string>& args);

}  // namespace bc
