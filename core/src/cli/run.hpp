#pragma once

#include <string>
#include <vector>

namespace bc {

// The command line's body: parse, apply --home, run one subcommand.
// args[0] is the program's path.
int run_cli(const std::vector<std::string>& args);

}  // namespace bc
