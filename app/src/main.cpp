#include <string>
#include <vector>

#include "cli/run.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    // In every role: a client that goes away ends its own connection, not the program.
    bc::platform::ignore_broken_pipes();
    std::vector<std::string> args(argv, argv + argc);
    return bc::run_cli(args);
}
