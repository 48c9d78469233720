/*
 * Three owner-only handlers over the access keys kept in the home folder: each refuses any other
 * caller first, then calls the matching settings function and turns its result into a JSON reply,
 * or into a 400 that carries that function's reason.
 */
#include "server/key_routes.hpp"

#include "home/settings.hpp"
#include "server/app_state.hpp"
#include "http/replies.hpp"

namespace bc {

Response list_keys_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) return *refused;
    Json keys = Json::array();
    // Each entry is moved into a fresh JSON array, so an empty key list still answers [].
    for (Json& entry : list_access_keys(ctx.state.home)) keys.push_back(std::move(entry));
    return json_response(keys);
}

Response create_key_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) return *refused;
    // Taken as sent: a name with blanks around it is refused, not trimmed.
    const std::string name(json_text(ctx.json, "name"));
    auto key = create_access_key(ctx.state.home, name);
    if (!key) return error_reply(ErrorKind::Invalid, key.error());
    return json_response(Json{{"key", *key}, {"name", name}});
}

Response remove_key_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) return *refused;
    if (Status removed = remove_access_key(ctx.state.home, ctx.param("name")); !removed)
        return error_reply(ErrorKind::Invalid, removed.error());
    return ok_reply();
}

}  // namespace bc
