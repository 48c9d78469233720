#pragma once
// The two reply shapes every handler uses: {"error": text} with a status for
// failure, {"ok": true} for plain success. The page shows `error` as the
// message of a failed action.

#include <string>
#include <string_view>

#include "http/http.hpp"
#include "json_text.hpp"
#include "result.hpp"

namespace bc {

struct ErrorReply {
    unsigned status = 500;
    std::string message;

    operator Response() const;
};

struct OkReply {
    operator Response() const;
};

// The one map from a kind of failure to the answer's status.
unsigned http_status(ErrorKind kind);

ErrorReply error_reply(unsigned status, std::string_view message);
ErrorReply error_reply(ErrorKind kind, std::string_view message);
ErrorReply error_reply(const Error& error);
OkReply ok_reply();

// A JSON value as the answer, compact, with a JSON content type.
Response json_response(const Json& value, unsigned status = 200);

}  // namespace bc
