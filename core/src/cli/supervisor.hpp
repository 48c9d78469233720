#pragma once
// `serve` started by a person runs the server as a child and keeps it running:
//
//   start child --exit 75--> "server: restarting" --> start child
//               --exit 0---> end 0
//               --exit 3---> end 1 (the server could not listen)
//               --other----> crash: log, 2 s pause, start child; the sixth
//                            crash within 300 s ends with 1
//
// Ctrl-C and SIGTERM are passed to the child; once one has arrived the child's
// end ends the supervisor too.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace bc {

int supervise_server(const std::filesystem::path& home);

// The loop itself, with the program to run given, so tests can supervise a stand-in.
struct SuperviseOptions {
    std::filesystem::path executable;
    std::vector<std::string> args;
    std::chrono::milliseconds crash_pause{2000};
};
int supervise(const std::filesystem::path& home, const SuperviseOptions& options);

// The process's own arguments without the program's path, as the user typed them.
std::vector<std::string> own_arguments();

}  // namespace bc
