#include "desktop/window_rules.hpp"

#include <array>

#include <boost/url/parse.hpp>

namespace bc {

namespace {

bool local_server_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

}  // namespace

bool is_app_command(std::string_view name) {
    static constexpr std::array<std::string_view, 3> kCommands = {"server_ensure", "server_start", "server_stop"};
    for (std::string_view c : kCommands)
        if (name == c) return true;
    return false;
}

bool may_use_commands(std::string_view uri) {
    auto url = boost::urls::parse_absolute_uri(uri);
    if (!url || url->has_userinfo()) return false;
    const std::string scheme = url->scheme();
    const std::string host = url->encoded_host().decode();
    if (scheme == kAppScheme) return host == "localhost" && !url->has_port();
    return scheme == "http" && local_server_host(host);
}

Navigation navigation_for(std::string_view uri) {
    if (uri == "about:blank" || uri == "about:srcdoc") return Navigation::Show;
    if (uri.starts_with("blob:")) return may_use_commands(uri.substr(5)) ? Navigation::Show : Navigation::Refuse;
    if (may_use_commands(uri)) return Navigation::Show;
    auto url = boost::urls::parse_absolute_uri(uri);
    if (url && (url->scheme() == "http" || url->scheme() == "https") && url->has_authority() &&
        !url->encoded_host().empty())
        return Navigation::OpenOutside;
    return Navigation::Refuse;
}

}  // namespace bc
