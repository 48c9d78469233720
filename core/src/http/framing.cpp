#include "http/framing.hpp"

#include "text_rules.hpp"

namespace bc {

void forbid_framing(Response& response) {
    const std::string* type = response.headers.find("content-type");
    if (!type || !ascii_lower(*type).starts_with("text/html")) return;
    // The desktop window opens the page at the top, never in a frame, so no origin needs it.
    response.headers.set("content-security-policy", "frame-ancestors 'none'");
    response.headers.set("x-frame-options", "DENY");
}

asio::awaitable<Response> framing_guard(Request& request, const Service& next) {
    Response response = co_await next(request);
    forbid_framing(response);
    co_return response;
}

}  // namespace bc
