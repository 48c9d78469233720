/*
 * Implements the plain request and response values: header lookup by names compared without regard
 * to case, splitting a target, small answer builders, a file-range body read in pieces, and
 * wrapping a service in a layer.
 */
#include "http/http.hpp"

#include "text_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace bc {

namespace {

bool same_name(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

// 1,048,576 bytes: the largest piece a file-range body reads at once.
constexpr std::size_t kFilePiece = 1024 * 1024;

}  // namespace

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Delete: return "DELETE";
        case Method::Options: return "OPTIONS";
        case Method::Patch: return "PATCH";
        case Method::Other: break;
    }
    // Method::Other, and any value outside the enum, gives the empty text.
    return "";
}

const std::string* Headers::find(std::string_view name) const {
    for (const Field& f : fields_)
        if (same_name(f.first, name)) return &f.second;
    return nullptr;
}

void Headers::set(std::string_view name, std::string value) {
    // Fields of that name in any case are all removed first, so the new field ends up last.
    std::erase_if(fields_, [&](const Field& f) { return same_name(f.first, name); });
    fields_.emplace_back(std::string(name), std::move(value));
}

// No check for the name: a repeated name adds another field.
void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

bool visible_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Tab is the only control character allowed; the empty text passes.
        return u == '\t' || (u >= 32 && u <= 126);
    });
}

asio::awaitable<BodyRead> Request::read_body(std::size_t limit) const {
    // Without a body the result is the default BodyRead: outcome Read with an empty text.
    if (!body) co_return BodyRead{};
    co_return co_await body->read(limit);
}

void set_target(Request& request, std::string target) {
    std::size_t q = target.find('?');
    request.path = target.substr(0, q);
    if (q == std::string::npos) request.query.reset();
    else request.query = target.substr(q + 1);
    request.target = std::move(target);
}

Response empty_response(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response text_response(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
}

Result<BodyStream> file_range_body(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
    auto opened = platform::InputFile::open(path);
    if (!opened) return fail(opened.error());
    auto file = std::make_shared<const platform::InputFile>(std::move(opened).value());
    // Position and remaining count live in shared objects, so every copy of `next` advances the
    // same read.
    auto at = std::make_shared<std::uint64_t>(offset);
    auto left = std::make_shared<std::uint64_t>(length);
    BodyStream stream;
    stream.length = length;
    stream.file = BodyStream::FileSpan{file, offset};
    stream.next = [file, at, left, path]() -> asio::awaitable<Result<std::string>> {
        if (*left == 0) co_return std::string();
        // A length of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB, and then an empty text ends it.
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(*left, kFilePiece)), '\0');
        Result<std::size_t> got = file->read_at(*at, piece.data(), piece.size());
        if (!got) co_return fail(fmt::format("{}: {}", path.string(), got.error()));
        // A short read is an error, since `length` was already promised to the client.
        if (*got != piece.size()) co_return fail(fmt::format("{}: ended early", path.string()));
        *at += piece.size();
        *left -= piece.size();
        co_return piece;
    };
    return stream;
}

Service with_layer(Service inner, Layer layer) {
    // The layer receives `inner` as its `next`, so it sees the request before `inner` does and the
    // answer after.
    return [inner = std::move(inner), layer = std::move(layer)](Request& request) { return layer(request, inner); };
}

}  // namespace bc
