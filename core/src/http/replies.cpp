#include "http/replies.hpp"

namespace bc {

ErrorReply::operator Response() const { return json_response(Json{{"error", message}}, status); }

OkReply::operator Response() const { return json_response(Json{{"ok", true}}); }

ErrorReply error_reply(unsigned status, std::string_view message) { return ErrorReply{status, std::string(message)}; }

ErrorReply error_reply_owned(unsigned status, std::string&& message) { return ErrorReply{status, std::move(message)}; }

OkReply ok_reply() { return OkReply{}; }

Response json_response(const Json& value, unsigned status) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = compact_json(value);
    return r;
}

}  // namespace bc
