#pragma once
// A page of ours shown inside another site's frame would act with the
// owner's rights on clicks that site lures onto it.

#include "http/http.hpp"

namespace bc {

// Forbids framing by any other page on an HTML answer: a content security
// policy of `frame-ancestors 'none'` and `x-frame-options: DENY`. Other
// answers are left as they are.
void forbid_framing(Response& response);

// A layer that applies `forbid_framing` to every answer.
asio::awaitable<Response> framing_guard(Request& request, const Service& next);

}  // namespace bc
