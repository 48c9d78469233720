#include "stand_in_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "temp_home.hpp"

extern char** environ;

namespace bc::testing {

namespace {

// The certificate covers allowed hosts and hosts off the list alike, so only
// the program's own rules can refuse one.
constexpr const char* kNames =
    "huggingface.co,cdn-lfs.huggingface.co,hf.co,github.com,files.brindlecast.app,"
    "objects.githubusercontent.com,example.org,api.github.com";

}  // namespace

StandInServer::StandInServer(std::filesystem::path root) : root_(std::move(root)) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, while dup2 onto 0 and 1 gives
    // the child copies without that flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(SOURCE_DIR) + "/core/tests/support/stand_in_server.py";
    const std::string root_text = root_.string();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--root", root_text.c_str(), "--names", kNames, nullptr};
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // The parent closes its copies of the child's ends, so the read below ends if the child exits
    // early.
    close(out[1]);
    stdin_fd_ = in[1];
    if (rc != 0) throw std::runtime_error("could not start the stand-in server");
    std::FILE* first = fdopen(out[0], "r");
    unsigned tls = 0, plain = 0;
    // Reads only the first two unsigned numbers: the TLS port, then the plain one. fclose also
    // closes out[0].
    bool ok = first && std::fscanf(first, "%u %u", &tls, &plain) == 2;
    if (first) std::fclose(first);
    if (!ok) throw std::runtime_error("the stand-in server did not start");
    tls_port_ = static_cast<std::uint16_t>(tls);
    plain_port_ = static_cast<std::uint16_t>(plain);
}

StandInServer::~StandInServer() {
    // Closing stdin comes before the kill and reap.
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string StandInServer::url(std::string_view host, std::string_view path) const {
    // Any host name goes to the same TLS port, and overrides makes them all resolve to loopback.
    return fmt::format("https://{}:{}{}", host, tls_port_, path);
}

net::TestOverrides StandInServer::overrides() const {
    net::TestOverrides o;
    // Any host on the two server ports, or on the default 443 and 80, resolves to 127.0.0.1.
    for (unsigned port : {unsigned(tls_port_), unsigned(plain_port_), 443u, 80u})
        o.resolve.push_back(fmt::format("*:{}:127.0.0.1", port));
    o.trusted_roots_pem = ca_pem();
    return o;
}

std::string StandInServer::ca_pem() const { return read_file(root_ / "tls" / "ca.pem"); }

std::vector<Json> StandInServer::requests() const {
    std::vector<Json> seen;
    std::ifstream in(root_ / "requests.log");
    std::string line;
    while (std::getline(in, line)) seen.push_back(Json::parse(line));
    return seen;
}

}  // namespace bc::testing
