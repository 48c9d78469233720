/*
 * Decides, from scheme, host and port, which addresses the window shows, sends to the browser or
 * refuses, and which may call its commands. authority_of reads those parts by hand, and
 * may_use_commands and navigation_for both build on it.
 */
#include "desktop/window_rules.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <string>

namespace bc {

namespace {

bool local_server_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

// host and port are views into the parsed address, so they are valid only while its text lives.
struct Authority {
    std::string scheme;
    std::string_view host;
    std::string_view port;  // empty when none is written
    bool user = false;
};

// The scheme and authority of "scheme://authority/...". Read by hand: Boost.URL
// 1.81 takes "127.0.0.1.example.com" for the address 127.0.0.1.
std::optional<Authority> authority_of(std::string_view uri) {
    const auto sep = uri.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    Authority a;
    for (char c : uri.substr(0, sep)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
        a.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view rest = uri.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    a.user = authority.find('@') != std::string_view::npos;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = authority.substr(0, close + 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty() && !authority.starts_with(':')) return std::nullopt;
        if (!authority.empty()) a.port = authority.substr(1);
    } else {
        // Without brackets the last colon splits host from port; a port with any non-digit, as in
        // "localhost:abc", makes the whole address unreadable.
        const auto colon = authority.rfind(':');
        a.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) a.port = authority.substr(colon + 1);
    }
    for (char c : a.port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return a;
}

}  // namespace

bool is_app_command(std::string_view name) {
    static constexpr std::array<std::string_view, 3> kCommands = {"server_ensure", "server_start", "server_stop"};
    for (std::string_view c : kCommands)
        if (name == c) return true;
    return false;
}

bool may_use_commands(std::string_view uri) {
    auto a = authority_of(uri);
    if (!a || a->user) return false;
    // Host names compare exactly, so "127.0.0.1.example.com" gets no commands; https never does,
    // and plain http does on either local host at any port.
    if (a->scheme == kAppScheme) return a->host == "localhost" && a->port.empty();
    return a->scheme == "http" && local_server_host(a->host);
}

Navigation navigation_for(std::string_view uri) {
    if (uri == "about:blank" || uri == "about:srcdoc") return Navigation::Show;
    // A blob address is judged by the origin after "blob:", and is refused rather than sent
    // outside when that origin may not use the commands.
    if (uri.starts_with("blob:")) return may_use_commands(uri.substr(5)) ? Navigation::Show : Navigation::Refuse;
    if (may_use_commands(uri)) return Navigation::Show;
    auto a = authority_of(uri);
    // Other http or https addresses with a host go to the browser; any other scheme, or an empty
    // host, is refused.
    if (a && (a->scheme == "http" || a->scheme == "https") && !a->host.empty()) return Navigation::OpenOutside;
    return Navigation::Refuse;
}

}  // namespace bc
