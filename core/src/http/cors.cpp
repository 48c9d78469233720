/*
 * Adds the access-control headers only when a request's Origin header equals one of
 * kAllowedOrigins exactly; answers to any other origin pass through without them.
 */
#include "http/cors.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace bc {

namespace {

std::optional<std::string> allowed_origin(const Headers& headers) {
    const std::string* origin = headers.find("origin");
    // An origin holding control characters or bytes outside visible ASCII is refused before the
    // comparison.
    if (!origin || !visible_text(*origin)) return std::nullopt;
    // The comparison is exact and case-sensitive.
    if (std::find(kAllowedOrigins.begin(), kAllowedOrigins.end(), *origin) == kAllowedOrigins.end())
        return std::nullopt;
    return *origin;
}

}  // namespace

void cors_headers(Headers& headers, std::string_view origin) {
    headers.set("access-control-allow-origin", std::string(origin));
    headers.set("access-control-allow-headers", "content-type, x-bc-token, x-bc-key");
    headers.set("access-control-allow-methods", "GET, POST, OPTIONS");
}

asio::awaitable<Response> cors_middleware(Request& request, const Service& next) {
    std::optional<std::string> origin = allowed_origin(request.headers);
    // Only a preflight from an allowed origin is answered here, with 204 and without calling
    // `next`; an OPTIONS request from any other origin goes on to `next`.
    if (origin && request.method == Method::Options) {
        Response preflight = empty_response(204);
        cors_headers(preflight.headers, *origin);
        co_return preflight;
    }
    Response response = co_await next(request);
    if (origin) cors_headers(response.headers, *origin);
    co_return response;
}

}  // namespace bc
