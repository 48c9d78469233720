#pragma once
// A blocking HTTP client for tests, on 127.0.0.1 only: exact bytes out,
// parsed answers in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bc::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    HeaderList headers;
    std::string body;

    // The first header of that name (any case), or nullptr.
    const std::string* header(std::string_view name) const;
};

// Sends `bytes` on a new connection and reads up to `replies` answers (HEAD
// answers carry no body when `head`). Fewer come back when the server closes.
std::vector<HttpReply> http_exchange(std::uint16_t port, std::string_view bytes, std::size_t replies = 1,
                                     bool head = false);

// One well-formed request; Host is localhost:port unless `headers` has one.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const HeaderList& headers = {}, std::string_view body = {});

// The request text http_request sends.
std::string request_text(std::uint16_t port, std::string_view method, std::string_view target,
                         const HeaderList& headers, std::string_view body);

// Standard base64, for the pictures tests upload.
std::string base64(std::string_view bytes);

}  // namespace bc::testing
