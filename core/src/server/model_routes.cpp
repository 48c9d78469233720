#include "server/model_routes.hpp"

#include "http/replies.hpp"
#include "models/catalog.hpp"
#include "models/choice.hpp"
#include "server/app_state.hpp"
#include "server/caller.hpp"
#include "server/context.hpp"

namespace bc {

Response use_model_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) return *refused;
    if (Status used = use_model(ctx.state.home, ctx.param("id")); !used) return error_reply(ErrorKind::Invalid, used.error());
    return ok_reply();
}

Response add_model_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) return *refused;
    // A member that is missing or not a text, or a body that is no object, counts as empty.
    auto added = add_custom_model(ctx.state.home, json_text(ctx.json, "repo"), json_text(ctx.json, "role"),
                                  json_text(ctx.json, "name"));
    if (!added) return error_reply(ErrorKind::Invalid, added.error());
    return json_response(*added);
}

}  // namespace bc
