#pragma once
// site/ - the client side of the maker's site: its base address
// (BRINDLECAST_SITE, https or http to 127.0.0.1 only), a client that follows
// no redirects, site_request and the judging of its answers, the owner's site
// token. account.*: sign-in (the token only in the 0600 settings; summaries
// and the log carry the e-mail alone), sign-out, the account's hosted GPU
// server. publish.*: one result file (inside the outputs folder, at most
// 95,000,000 bytes) PUT to the site, its address kept in site.published.
//
// The maker's site: where it is, the client and request form of its calls,
// how its answers are judged, and the owner's site token.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json_text.hpp"
#include "net/http_client.hpp"
#include "result.hpp"

namespace bc {

// The host name under which users know the site; messages name the site by it.
inline constexpr std::string_view kSiteName = "brindlecast.app";

// BRINDLECAST_SITE when it starts with "https://" or "http://127.0.0.1:"
// (read on every call, used exactly as set); else the site's own address.
std::string site_base_url();

// User-Agent "brindlecast/0.1.0", 15 s to connect, no total limit of its own,
// and no redirects: a 3xx answer is judged like any other that is not 2xx.
net::HttpClient site_client();

// The `token` of the settings' `site` when it is a text: the owner is signed in.
std::optional<std::string> site_token(const std::filesystem::path& home);

// The error of a request that got no answer: the connection's own sentence
// when the site was never reached, else "{site} is not reachable ({error})".
std::string not_reachable(const std::string& error);

// POSTs `body` as JSON to the site's base address followed by `path` within
// 60 s, with the token as a bearer token when given. Blocks: servers run it
// on their blocking pool.
Result<Json> site_request(std::string_view path, const Json& body, const std::optional<std::string>& token);

// The body of a 2xx answer without an `error`; otherwise the answer's `error`
// text, else "{site} refused". A body that is not JSON counts as null.
Result<Json> read_site_answer(const net::Response& answer);

}  // namespace bc
