#pragma once
// The stand-in web server of the network tests (stand_in_server.py), run as a
// child of the test on 127.0.0.1 with a certificate authority made for it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.hpp"
#include "net/http_client.hpp"
#include "temp_home.hpp"

namespace bc::testing {

// The machine's proxy settings held off for the scope, so requests reach the
// stand-in directly unless a test sets a proxy itself.
struct WithoutProxies {
    ScopedEnv http{"http_proxy", nullptr};
    ScopedEnv https{"https_proxy", nullptr};
    ScopedEnv https_upper{"HTTPS_PROXY", nullptr};
    ScopedEnv all{"all_proxy", nullptr};
    ScopedEnv all_upper{"ALL_PROXY", nullptr};
    ScopedEnv no_proxy{"no_proxy", nullptr};
};

class StandInServer {
public:
    // Serves the files in `root`; its certificate names the hosts the tests use.
    explicit StandInServer(std::filesystem::path root);
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    std::uint16_t tls_port() const { return tls_port_; }
    std::uint16_t plain_port() const { return plain_port_; }
    // "https://{host}:{tls port}{path}".
    std::string url(std::string_view host, std::string_view path) const;
    // Every host name on our ports (and the standard ones) goes to 127.0.0.1,
    // and only the test authority is trusted.
    net::TestOverrides overrides() const;
    std::string ca_pem() const;
    // The requests seen so far, oldest first.
    std::vector<Json> requests() const;

private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::uint16_t tls_port_ = 0;
    std::uint16_t plain_port_ = 0;
};

}  // namespace bc::testing
