#pragma once
// The owner's access keys over HTTP: list, make (a name again replaces its
// key), remove.

#include "server/context.hpp"

namespace bc {

Response list_keys_handler(Context& ctx);
Response create_key_handler(Context& ctx);
Response remove_key_handler(Context& ctx);

}  // namespace bc
