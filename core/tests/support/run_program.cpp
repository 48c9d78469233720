/*
 * Starts programs with posix_spawn, either to completion or in the background. stdin is /dev/null
 * and stdout and stderr go to files. run_program waits and reads both files before its temporary
 * folder goes. BackgroundProgram keeps its own folder and pid until destruction. Each child leads
 * its own process group, so signal_group reaches everything it started. Every child gets
 * BRINDLECAST_SITE pointed at a dead loopback port unless the test sets it. free_port_pair and
 * eventually are small helpers for tests that start a server and wait for it.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "temp_home.hpp"

extern char** environ;

namespace bc::testing {

namespace {

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// What a program started by a test sees: the test's own entries (they win),
// the inherited ones, and unless the test names one, a site address on
// loopback where nothing answers, so no test ever reaches the real site.
std::vector<std::string> child_environment(const std::vector<std::string>& env) {
    std::vector<std::string> out = env;
    auto named = [&](std::string_view name) {
        return std::any_of(out.begin(), out.end(), [&](const std::string& e) { return variable_name(e) == name; });
    };
    // With env {"A=1"} and an inherited A=2 and B=3, the result is A=1, B=3, then the site
    // default.
    for (char** e = environ; *e; ++e)
        if (!named(variable_name(*e))) out.emplace_back(*e);
    // Port 9 on loopback, where nothing is expected to listen.
    if (!named("BRINDLECAST_SITE")) out.emplace_back("BRINDLECAST_SITE=http://127.0.0.1:9");
    return out;
}

// Each program leads a process group of its own, as a shell starts a command.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
            const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output files are truncated on each run and readable only by the owner.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> envs = child_environment(env);
    std::vector<char*> envp, argv;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = args;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Process group 0 with POSIX_SPAWN_SETPGROUP makes the child's group id equal its own pid,
    // which signal_group relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    // posix_spawn does no PATH search, so args[0] must be a path to the executable.
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("could not start " + args[0]);
    return pid;
}

// A normal exit gives its code, and a death by signal gives 128 plus the signal, so SIGKILL (9)
// gives 137.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ProgramRun run_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    TempDir dir;
    const auto out_path = dir.path() / "out", err_path = dir.path() / "err";
    const pid_t pid = spawn(args, env, out_path, err_path);
    int status = 0;
    // Blocks until the child ends, so the files are complete before they are read.
    waitpid(pid, &status, 0);
    ProgramRun run;
    run.exit_code = decode(status);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    // The TempDir removes out and err when it goes out of scope here, after both are read.
    return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/bc-program-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    out_path_ = std::string(tmpl) + "/out";
    err_path_ = std::string(tmpl) + "/err";
    pid_ = spawn(args, env, out_path_, err_path_);
}

BackgroundProgram::~BackgroundProgram() {
    // Only a child whose exit wait never recorded is killed. The waitpid that follows reaps it, so
    // no zombie stays behind.
    if (!exit_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    // The folder of both stream files, made by mkdtemp, is removed whole, and errors are ignored.
    std::filesystem::remove_all(std::filesystem::path(out_path_).parent_path(), ec);
}

std::optional<int> BackgroundProgram::wait(std::chrono::milliseconds timeout) {
    // waitpid can reap a child only once, so the recorded code answers every later call.
    if (exit_) return exit_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    // A do-while, so even a zero timeout checks the child once.
    do {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) return exit_ = decode(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

void BackgroundProgram::signal(int sig) { ::kill(pid_, sig); }
void BackgroundProgram::signal_group(int sig) { ::kill(-pid_, sig); }
std::string BackgroundProgram::out() const { return read_file(out_path_); }
std::string BackgroundProgram::err() const { return read_file(err_path_); }

// Each attempt binds port 0 so the kernel picks a free port, frees it, and then tries to bind the
// port above it. The function throws after 50 attempts where the next port is taken.
std::uint16_t free_port_pair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        const std::uint16_t port = ntohs(addr.sin_port);
        ::close(fd);
        // 65535 has no port above it within 16 bits.
        if (port == 65535) continue;
        int next = ::socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_port = htons(static_cast<std::uint16_t>(port + 1));
        const bool free = ::bind(next, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(next);
        if (free) return port;
    }
    throw std::runtime_error("no free port pair");
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return ready();
}

}  // namespace bc::testing

namespace bc::testing {

ProgramRun run_brindlecast(const std::filesystem::path& home, std::vector<std::string> args) {
    // The executable, --home and the home path are put before the caller's arguments.
    args.insert(args.begin(), {BRINDLECAST_EXE, "--home", home.string()});
    return run_program(args);
}

}  // namespace bc::testing
