// The program's entry: the command line when it has arguments, else the
// desktop window, a program of its own beside this one (window_main.cpp) that
// runs in this process's place. So only the window loads GTK and WebKitGTK.

#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/run.hpp"
#include "desktop/app_start.hpp"
#include "desktop/window_program.hpp"
#include "platform/platform.hpp"

namespace bc {

namespace {

int open_window(const std::vector<std::string>& args) {
    const auto self = platform::executable_path();
    std::string why = self ? "" : self.error();
    if (self) why = platform::replace_process(window_program_beside(*self), {args.empty() ? "brindlecast" : args[0]});
    // The window's own failure to start ends the same way.
    std::cerr << "brindlecast App could not start: " << why << "\n";
    return 101;
}

}  // namespace

int app_main(const std::vector<std::string>& args) {
    if (choose_mode(args) == AppMode::CommandLine) return run_cli(args);
    return open_window(args);
}

}  // namespace bc

int main(int argc, char** argv) {
    // In every role: a client that goes away ends its own connection, not the program.
    bc::platform::ignore_broken_pipes();
    return bc::app_main(std::vector<std::string>(argv, argv + argc));
}
