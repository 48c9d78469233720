#include "stand_in_worker.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "http/replies.hpp"
#include "runtime/setup.hpp"
#include "runtime/worker_process.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "run_program.hpp"
#include "stand_ins.hpp"

namespace bc::testing {

namespace fs = std::filesystem;

// exec replaces the shell, so the process the server starts is the command itself, given the
// wrapper's arguments. The ready marker goes two folders above the Python file.
void install_runtime_python(const fs::path& home, const std::string& command) {
    const fs::path python = python_exe_path(home);
    fs::create_directories(python.parent_path());
    fs::create_directories(home / "logs");
    write_script(python, fmt::format("#!/bin/sh\nexec {} \"$@\"\n", command));
    write_file(python.parent_path().parent_path() / kReadyMarker, "2026-01-01T00:00:00Z");
}

std::string stand_in_worker_command(std::string_view mode, double step) {
    return fmt::format("/usr/bin/python3 '{}/core/tests/support/stand_in_worker.py' --mode {} --step {}", SOURCE_DIR,
                       mode, step);
}

std::string test_env_python() {
    // The script takes its own lock, so tests started together build it once.
    const std::string command = fmt::format("bash '{}/scripts/python-test-env.sh'", SOURCE_DIR);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("could not run python-test-env.sh");
    std::string out;
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
    // release() hands the stream to this pclose so it is not closed twice. A non-zero exit throws.
    if (::pclose(pipe.release()) != 0) throw std::runtime_error("python-test-env.sh failed");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The last non-empty line is the path. For example, "building\n/x/bin/python\n\n" loses its
    // trailing newlines and yields "/x/bin/python". Output without a newline comes back whole,
    // since npos + 1 wraps to 0.
    return out.substr(out.rfind('\n') + 1);
}

void install_tiny_models(const fs::path& home, const std::vector<std::string>& ids) {
    const fs::path made = fs::path(SOURCE_DIR) / ".cache" / "tiny-models";
    ProgramRun run = run_program({test_env_python(), fmt::format("{}/scripts/make-tiny-models.py", SOURCE_DIR), made.string()});
    if (run.exit_code != 0) throw std::runtime_error("make-tiny-models.py failed: " + run.err);
    for (const std::string& id : ids) {
        const fs::path from = made / id, to = home / "models" / id;
        for (const auto& entry : fs::recursive_directory_iterator(from)) {
            const fs::path target = to / fs::relative(entry.path(), from);
            if (entry.is_directory()) {
                fs::create_directories(target);
            } else {
                fs::create_directories(target.parent_path());
                // Files are hard-linked, not copied, so the home shares the cache's bytes. A
                // target that already exists makes create_hard_link throw.
                fs::create_hard_link(entry.path(), target);
            }
        }
    }
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the kernel pick. The socket is closed before returning, so another
    // process can take the port first.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// Signal 0 only checks that the process can be signalled. Pids of 0 or less are refused, since
// kill would address process groups. A process kill may not signal (EPERM) also reads as absent.
bool process_exists(std::int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

Route start_worker_route() {
    auto handler = [](Context& ctx) -> boost::asio::awaitable<Response> {
        if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
        auto started = co_await ready_worker(*ctx.state.worker, ctx.state.home, *ctx.state.worker_calls);
        if (!started) co_return error_reply(503, started.error());
        std::int64_t pid = -1;
        {
            // The child is read under child_mutex. pid stays -1 when no child is held after the
            // start.
            std::lock_guard lock(ctx.state.worker->child_mutex);
            if (ctx.state.worker->child) pid = ctx.state.worker->child->id();
        }
        co_return json_response(Json{{"pid", pid}});
    };
    return Route{Method::Post, "/test/worker", handler};
}

std::vector<Route> app_routes_with_worker_start() {
    std::vector<Route> routes = app_routes();
    routes.push_back(start_worker_route());
    return routes;
}

}  // namespace bc::testing
