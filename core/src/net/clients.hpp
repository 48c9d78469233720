#pragma once
// The two HTTP client factories, and the rule that keeps downloads on the
// hosts the program downloads from. Each call builds a new client; nothing is
// shared between callers.

#include <boost/url/url_view.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace bc::net {

// The hosts downloads may come from; fixed in the program.
inline constexpr std::string_view kFileMirrorHost = "files.brindlecast.app";
inline constexpr std::string_view kModelHubHost = "huggingface.co";
inline constexpr std::string_view kModelHubShortHost = "hf.co";
inline constexpr std::string_view kCodeHost = "github.com";
inline constexpr std::string_view kCodeRawDomain = "githubusercontent.com";

// For this computer (the running server, the Python worker): no proxy ever,
// 3 s to connect, no time limit unless the request sets one.
HttpClient local_http_client();

// For internet hosts: the system's proxy settings, 20 s to connect, our
// user-agent, redirects only to allowed hosts, stalled transfers aborted.
HttpClient download_client(const TestOverrides& test = {});

// https on a host of the allow-list; port, path, query and user info play no part.
bool is_allowed_download_url(boost::urls::url_view url);

// The download client's redirect rule: at most 10 redirects, each to an allowed address.
RedirectDecision download_redirect_policy(boost::urls::url_view next, const std::vector<std::string>& chain);

}  // namespace bc::net
