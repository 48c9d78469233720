/*
 * Answers the library listing and single result files. A file request passes three checks in turn:
 * the text rules in rel_allowed; for a key holder, a match against a file named in its own
 * library; and result_file_path's resolution inside the outputs folder. Then the Range header,
 * parsed by parse_byte_range, picks either a 206 with one slice or a 200 with the whole file,
 * streamed from disk.
 */
#include "server/result_files.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/outputs_file.hpp"
#include "http/replies.hpp"
#include "jobs/library.hpp"
#include "server/app_state.hpp"
#include "server/context.hpp"
#include "text_rules.hpp"

namespace bc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSuchFile = "no such file";

// Digits with at most one "+" in front, fitting 64 bits.
std::optional<std::uint64_t> range_number(std::string_view text) {
    // A lone "+" leaves an empty text, which is refused on the next line.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying: if n is above (max - digit) / 10, then n * 10 + digit would
        // wrap, so the text is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// The rules on the text alone: no control character, no empty or ".." part
// between "/" or "\", and the extension of a result.
bool rel_allowed(std::string_view rel) {
    if (std::any_of(rel.begin(), rel.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u < 32 || u == 127;
        }))
        return false;
    // Only .png and .mp4 qualify, matched case-sensitively, so "a.PNG" is refused.
    return relative_parts_allowed(rel) && (rel.ends_with(".png") || rel.ends_with(".mp4"));
}

bool listed_for(const fs::path& home, const Viewer& viewer, std::string_view rel) {
    // The library is read and parsed anew on each call; a match needs an entry whose "file" text
    // equals rel exactly.
    const Json entries = read_library(home, viewer);
    return std::any_of(entries.begin(), entries.end(), [rel](const Json& entry) {
        const std::string* file = json_string(entry, "file");
        return file && *file == rel;
    });
}

struct FoundFile {
    fs::path path;
    std::uint64_t size = 0;
};

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t length) {
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return std::nullopt;
    header.remove_prefix(unit.size());
    // Only the text before the first comma counts; any later ranges are ignored.
    const std::string_view wanted = header.substr(0, header.find(','));
    const std::size_t dash = wanted.find('-');
    // A zero-length file has no byte to point at, so any header on it means the whole, empty,
    // file.
    if (dash == std::string_view::npos || length == 0) return std::nullopt;
    const std::string_view start_text = trim_blanks(wanted.substr(0, dash));
    const std::string_view end_text = trim_blanks(wanted.substr(dash + 1));
    std::optional<std::uint64_t> start, end;
    // Either side may be empty, but a side that is present and is not a number drops the whole
    // header.
    if (!start_text.empty() && !(start = range_number(start_text))) return std::nullopt;
    if (!end_text.empty() && !(end = range_number(end_text))) return std::nullopt;

    ByteRange range;
    if (start) {
        range.first = *start;
        // An end past the file is cut to the last byte: "bytes=0-999" on a 100-byte file gives 0
        // to 99.
        range.last = end ? std::min(*end, length - 1) : length - 1;
    } else {
        if (!end) return std::nullopt;
        // A suffix range counts back from the end: "bytes=-10" on 100 bytes gives 90 to 99, and
        // "bytes=-500" gives the whole file from 0.
        range.first = *end > length ? 0 : length - *end;
        range.last = length - 1;
    }
    // A start at or past the end, or an end before the start, gives nothing, and the caller then
    // sends the whole file.
    if (range.first >= length || range.last < range.first) return std::nullopt;
    return range;
}

Result<fs::path> result_file_path(const fs::path& outputs, std::string_view rel) {
    // The text rules are checked before the file system is touched.
    if (!rel_allowed(rel)) return fail(std::string(kNoSuchFile));
    return file_in_outputs(outputs, rel);
}

asio::awaitable<Response> library_handler(Context& ctx) {
    const Caller caller = ctx.caller();
    if (auto refused = refuse_nobody(caller)) co_return *refused;
    auto read = [home = ctx.state.home, viewer = caller.viewer()] { return read_library(home, viewer); };
    Json entries = co_await run_blocking(*ctx.state.blocking, read);
    co_return json_response(entries);
}

asio::awaitable<Response> file_handler(Context& ctx) {
    // This route checks credentials with its own function, which is also handed the decoded query.
    const Caller caller = authenticate_files_request(ctx.state, ctx.peer(), ctx.headers(), ctx.query);
    if (auto refused = refuse_nobody(caller)) co_return *refused;
    std::string rel = ctx.param("rel");
    if (!rel_allowed(rel)) co_return error_reply(ErrorKind::NotFound, kNoSuchFile);

    auto find = [home = ctx.state.home, rel, owner = caller.owner(), viewer = caller.viewer()]() -> std::optional<FoundFile> {
        // A key holder's file must appear in its own library; if it does not, the answer is the
        // same as for a missing file.
        if (!owner && !listed_for(home, viewer, rel)) return std::nullopt;
        Result<fs::path> path = result_file_path(outputs_dir(home), rel);
        if (!path) return std::nullopt;
        std::error_code ec;
        const std::uint64_t size = fs::file_size(*path, ec);
        // A size that cannot be read counts as no file.
        if (ec) return std::nullopt;
        return FoundFile{std::move(path).value(), size};
    };
    // The owner's lookup is a few calls on file names, quicker than the hop to
    // the pool, which a video's run of range requests would pay each time; a
    // key holder's reads and parses the library first.
    std::optional<FoundFile> found;
    if (caller.owner()) found = find();
    else found = co_await run_blocking(*ctx.state.blocking, find);
    if (!found) co_return error_reply(ErrorKind::NotFound, kNoSuchFile);

    std::optional<ByteRange> range;
    // Only a header that visible_text accepts is parsed; otherwise the whole file goes out.
    if (const std::string* header = ctx.headers().find("range"); header && visible_text(*header))
        range = parse_byte_range(*header, found->size);
    const std::uint64_t offset = range ? range->first : 0;
    // Ends are inclusive, so the range 90 to 99 is 10 bytes; with no range, the offset is 0 and
    // the length is the full size.
    const std::uint64_t length = range ? range->last - range->first + 1 : found->size;
    Result<BodyStream> body = file_range_body(found->path, offset, length);
    if (!body) co_return error_reply(ErrorKind::NotFound, kNoSuchFile);

    Response response;
    response.status = range ? 206 : 200;
    // rel_allowed has already limited the name to .png or .mp4, so anything that is not .png is
    // the video.
    response.headers.set("content-type", rel.ends_with(".png") ? "image/png" : "video/mp4");
    response.headers.set("accept-ranges", "bytes");
    if (range)
        response.headers.set("content-range", fmt::format("bytes {}-{}/{}", range->first, range->last, found->size));
    response.body = std::move(body).value();
    co_return response;
}

}  // namespace bc
