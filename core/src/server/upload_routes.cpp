#include "server/upload_routes.hpp"

#include <optional>
#include <span>
#include <string>

#include "async/async.hpp"
#include "http/replies.hpp"
#include "server/app_state.hpp"
#include "server/context.hpp"
#include "storage/uploads.hpp"

namespace bc {

asio::awaitable<Response> upload_handler(Context& ctx) {
    // As on every route that takes JSON, a body that is not JSON answers before the caller is refused.
    std::optional<Response> refusal = refuse_nobody(ctx.caller());
    // Parsing, decoding, hashing and writing a large picture would hold an I/O thread for too long.
    auto store = [home = ctx.state.home, refusal = std::move(refusal), body = std::move(ctx.body)]() mutable -> Response {
        std::span<char> text;
        std::string parsed_text;  // the member's text, when the body had to be parsed whole
        if (std::optional<std::span<char>> raw = raw_picture_text(body)) {
            text = *raw;
        } else {
            Result<Json> json = json_body(body);
            if (!json) return text_response(400, json.error());
            std::string().swap(body);
            if (json->is_object()) {
                auto member = json->find("data");
                if (member != json->end() && member->is_string()) parsed_text = std::move(member->get_ref<std::string&>());
            }
            text = std::span<char>(parsed_text);
        }
        if (refusal) return std::move(*refusal);
        std::optional<DecodedPicture> picture = decode_picture_in_place(text);
        if (!picture) return error_reply(ErrorKind::Invalid, "the picture is not base64");
        std::optional<std::string_view> extension = picture_extension(picture->bytes);
        if (!extension) return error_reply(ErrorKind::Invalid, "send a PNG, JPEG or WebP picture");
        Result<std::string> id = store_upload(home, *picture, *extension);
        if (!id) return error_reply(ErrorKind::Io, id.error());
        return json_response(Json{{"id", *id}});
    };
    co_return co_await run_blocking(*ctx.state.blocking, store);
}

}  // namespace bc
