#pragma once
// cli/ - the command line. definition.* declares every subcommand with CLI11;
// run.* applies --home and runs one; `serve` runs the server when
// BRINDLECAST_WORKER is set, else the supervisor (supervisor.*), which runs
// the same executable as its child and restarts it. server_client.* reaches a
// running server (status, stop, restart, setup following its task);
// install_commands.* use the server's task when one answers, else run
// in-process; the other commands work on the home folder directly.

#include <string>
#include <vector>

namespace bc {

// The command line's body: parse, apply --home, run one subcommand.
// args[0] is the program's path.
int run_cli(const std::vector<std::string>& args);

}  // namespace bc
