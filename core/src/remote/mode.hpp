#pragma once
// remote/ - API mode, where another server of this program does the work.
// mode.*: the settings' mode, the GPU server's address rule and set_mode.
// forward.*: the forwarded paths, the address with the query rebuilt without
// t/k, and relay_to_gpu_server (https: libcurl on a gpu_calls thread handing
// pieces through a bounded channel; dropping the answer stops the transfer).
// plain_relay.*: a plain-http GPU server (this computer) spoken to with Beast;
// a body of known length goes socket to socket through a kernel pipe
// (platform/socket_pipe). gpu_state.*: the state's probe of the GPU server.
//
// The server's mode: local (this computer's models) or API (another server
// of this program does the heavy work). Kept in the settings as `mode` and
// `api` {found, key, url}; read afresh on every request, never cached.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json_text.hpp"
#include "net/http_client.hpp"
#include "result.hpp"

namespace bc {

struct GpuServerAddress {
    std::string url;  // without trailing "/"
    std::string key;
};

// Something exactly when `mode` is "api" and `api` holds a url that is not
// empty once trailing "/" are cut, and a non-empty key.
std::optional<GpuServerAddress> api_mode_settings(const std::filesystem::path& home);
// The same rule on settings the caller already read.
std::optional<GpuServerAddress> api_mode_from_settings(const Json& settings);

// User-Agent "brindlecast/0.1.0", 15 s to connect, `total` for each request,
// no redirects followed.
net::HttpClient gpu_server_client(std::chrono::seconds total);

// A GPU server's address as it may be kept: an absolute https address, or
// http to localhost or 127.0.0.1 only, in the parser's lower-case form
// without trailing "/". Every write of the address goes through it.
Result<std::string> gpu_server_address(std::string_view typed);

// POST /api/mode's work once the caller is known to be the owner: checks a
// GPU server before it switches to it, and saves the settings only when every
// check passed. Blocks for up to 20 s per request it sends. `own_port` is the
// port this server listens on: an address of this computer on it is this
// very server, which cannot be its own GPU server.
Result<Json> set_mode(const std::filesystem::path& home, const Json& body, std::uint16_t own_port);

// The header a forwarded request carries: a server in API mode that receives
// one does not forward it again, so two servers pointed at each other (or one
// at itself) answer instead of sending a request round for ever.
inline constexpr std::string_view kForwardedMarker = "x-bc-forwarded";
// The 508 answer's text to such a request.
inline constexpr std::string_view kForwardLoopText =
    "this request came from another brindlecast server in API mode, and this one is in API mode too: switch one of "
    "them back to local (its models on this computer)";

}  // namespace bc
