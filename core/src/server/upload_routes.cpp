#include "server/upload_routes.hpp"

#include <optional>
#include <string>

#include "http/async.hpp"
#include "http/replies.hpp"
#include "server/app_state.hpp"
#include "server/context.hpp"
#include "storage/uploads.hpp"

namespace bc {

asio::awaitable<Response> upload_handler(Context& ctx) {
    if (auto refusal = refuse_nobody(ctx.caller())) co_return *refusal;
    std::string data;
    if (ctx.json.is_object()) {
        auto member = ctx.json.find("data");
        if (member != ctx.json.end() && member->is_string()) data = std::move(member->get_ref<std::string&>());
    }
    // Decoding, hashing and writing a large picture would hold an I/O thread for too long.
    auto store = [home = ctx.state.home, data = std::move(data)]() -> Response {
        std::optional<std::string> bytes = decode_picture_data(data);
        if (!bytes) return error_reply(400, "the picture is not base64");
        std::optional<std::string_view> extension = picture_extension(*bytes);
        if (!extension) return error_reply(400, "send a PNG, JPEG or WebP picture");
        Result<std::string> id = store_upload(home, *bytes, *extension);
        if (!id) return error_reply_owned(500, std::string(id.error()));
        return json_response(Json{{"id", *id}});
    };
    co_return co_await run_blocking(*ctx.state.blocking, store);
}

}  // namespace bc
