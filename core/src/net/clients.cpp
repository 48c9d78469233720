/*
 * Builds the program's two configured HTTP clients and keeps downloads on the allow-list.
 * download_client installs download_redirect_policy as its redirect rule, so each redirect target
 * must also pass is_allowed_download_url, not only the first address.
 */
#include "net/clients.hpp"

#include <fmt/format.h>

#include "version.hpp"

namespace bc::net {

namespace {

using std::chrono::seconds;

// No bytes for this long means the server has stalled, not that it is slow.
constexpr seconds kDownloadStallTimeout{60};

bool is_or_under(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    // A subdomain counts only when a dot precedes the suffix. For example, "a.example.com" is
    // under "example.com" because host[1] is '.', while "xexample.com" fails.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

HttpClient local_http_client() {
    ClientSettings s;
    s.system_proxy = false;
    s.connect_timeout = seconds(3);
    return HttpClient(std::move(s));
}

HttpClient download_client(const TestOverrides& test) {
    ClientSettings s;
    s.system_proxy = true;
    s.connect_timeout = seconds(20);
    s.user_agent = fmt::format("{}/{}", kAppName, kVersion);
    s.redirect_rule = download_redirect_policy;
    s.stall_timeout = kDownloadStallTimeout;
    s.outside = true;
    s.test = test;
    return HttpClient(std::move(s));
}

bool is_allowed_download_url(boost::urls::url_view url) {
    // Only registered names pass, so an IP literal never matches the allow-list even when it
    // points at an allowed host.
    if (!url.has_authority() || url.host_type() != boost::urls::host_type::name) return false;
    const std::string host = ascii_lower(url.encoded_host());
    if (host.empty() || ascii_lower(url.scheme()) != "https") return false;
    return host == kFileMirrorHost || is_or_under(host, kModelHubHost) || is_or_under(host, kModelHubShortHost) ||
           host == kCodeHost || is_or_under(host, kCodeRawDomain);
}

RedirectDecision download_redirect_policy(boost::urls::url_view next, const std::vector<std::string>& chain) {
    // The chain holds every address already asked, the first included. The eleventh redirect
    // therefore sees 11 entries and is refused, so ten redirects can be followed.
    if (chain.size() > 10) return {false, "too many redirects"};
    if (is_allowed_download_url(next)) return {};
    return {false, "redirect to a host brindlecast does not download from"};
}

}  // namespace bc::net
