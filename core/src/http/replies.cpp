#include "http/replies.hpp"

namespace bc {

ErrorReply::operator Response() const { return json_response(Json{{"error", message}}, status); }

OkReply::operator Response() const { return json_response(Json{{"ok", true}}); }

unsigned http_status(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Invalid: return 400;
        case ErrorKind::NotFound: return 404;
        // The page shows the text either way; a refusal of the moment is no
        // fault of the server, so it answers like a request it cannot take.
        case ErrorKind::Refused: return 400;
        case ErrorKind::Unavailable: return 503;
        case ErrorKind::Upstream: return 502;
        case ErrorKind::Io: return 500;
    }
    return 500;
}

ErrorReply error_reply(unsigned status, std::string_view message) { return ErrorReply{status, std::string(message)}; }

ErrorReply error_reply(ErrorKind kind, std::string_view message) { return error_reply(http_status(kind), message); }

ErrorReply error_reply(const Error& error) { return ErrorReply{http_status(error.kind), error.text}; }

OkReply ok_reply() { return OkReply{}; }

Response json_response(const Json& value, unsigned status) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = compact_json(value);
    return r;
}

}  // namespace bc
