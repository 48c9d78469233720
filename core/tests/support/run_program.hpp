#pragma once
// Runs the built executable as a user would, collecting its streams.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "temp_home.hpp"

namespace bc::testing {

struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// `env` entries are NAME=VALUE, added for this run only.
ProgramRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The built executable with `--home home` in front of `args`.
ProgramRun run_brindlecast(const std::filesystem::path& home, std::vector<std::string> args);
inline ProgramRun run_brindlecast(const TempDir& home, std::vector<std::string> args) {
    return run_brindlecast(home.path(), std::move(args));
}

}  // namespace bc::testing

namespace bc::testing {

// The executable running in the background, its streams in files; killed
// when dropped while still running.
class BackgroundProgram {
public:
    BackgroundProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    int pid() const { return pid_; }
    // The exit code (128 + signal when killed), or nothing within the time.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);
    // To its whole process group, as a terminal sends Ctrl-C.
    void signal_group(int sig);
    std::string out() const;
    std::string err() const;

private:
    int pid_ = -1;
    std::optional<int> exit_;
    std::string out_path_, err_path_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago, with the
// one above it free too (the server's worker takes port + 1).
std::uint16_t free_port_pair();

// Polls until `ready` is true or the time is up.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

}  // namespace bc::testing
