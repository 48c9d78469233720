#pragma once
// The finished results as the page shows them: GET /api/library (the
// caller's entries, newest first) and GET /api/files/*rel (one result file,
// whole or one byte range, so that picture and video elements can seek).
// A key holder sees and fetches only the results made under its own key.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "result.hpp"

namespace bc {

struct Context;

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// The first range of a "bytes=" header for a file of `length` bytes, or
// nothing when the header does not give one that fits (the whole file is
// then sent: there is no 416).
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t length);

// The file `rel` names inside the outputs folder, once every link in it is
// followed; an error for anything else (a part "..", a control character, a
// way out of the folder, not a regular file).
Result<std::filesystem::path> result_file_path(const std::filesystem::path& outputs, std::string_view rel);

asio::awaitable<Response> library_handler(Context& ctx);
asio::awaitable<Response> file_handler(Context& ctx);

}  // namespace bc
