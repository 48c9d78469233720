#pragma once
// The owner's routes that change the model choices: POST /api/models/:id/use
// and POST /api/models/add.

#include "http/http.hpp"

namespace bc {

struct Context;

// {"ok": true} once the installed model is the choice of its role; 400 with
// the reason otherwise.
Response use_model_handler(Context& ctx);

// Body {repo, role, name}: the new custom entry, or 400 with the reason.
Response add_model_handler(Context& ctx);

}  // namespace bc
