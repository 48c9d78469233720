#pragma once
// The desktop window's own first page may call the server from its own
// origins; no other web origin may read an answer.

#include <array>
#include <string_view>

#include "http/http.hpp"

namespace bc {

// The window shell's custom-scheme origin and its http and https local-host origins.
inline constexpr std::array<std::string_view, 3> kAllowedOrigins = {
    "brindlecast://localhost",
    "http://brindlecast.localhost",
    "https://brindlecast.localhost",
};

// Sets the three access-control headers, replacing any of those names.
void cors_headers(Headers& headers, std::string_view origin);

// Outermost layer: answers the preflight of an allowed origin with 204 and
// adds the headers to every answer to such an origin.
asio::awaitable<Response> cors_middleware(Request& request, const Service& next);

}  // namespace bc
