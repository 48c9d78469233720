#pragma once
// How the command line and the desktop window reach a server of this
// program running on this computer. Nothing is kept between calls: each
// reads the port and the owner token again and builds its own client.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json_text.hpp"
#include "result.hpp"

namespace bc {

// "http://127.0.0.1:{port}" with the running server's port (its record, else the settings').
std::string local_server_url(const std::filesystem::path& home);

// One request as the owner; 60 s for the whole exchange. A 2xx answer gives its
// JSON (null when the body is not JSON); a refusal gives the server's error text.
Result<Json> server_request(const std::filesystem::path& home, std::string_view method, std::string_view path,
                            const std::optional<Json>& body = std::nullopt);

// The health answer of a server of this program, or nothing within 2 s.
std::optional<Json> server_health(const std::filesystem::path& home);

}  // namespace bc
