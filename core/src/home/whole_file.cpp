/*
 * Writes whole files atomically and reads JSON store files, with error texts a person can act on.
 * write_file_atomic writes a sibling temporary file named by the process id and renames it over
 * the target; remove_unfinished_writes later deletes such files whose process is gone.
 * read_store_text gives the bytes (nothing when absent), parse_store_text turns them into a value,
 * and read_json_file chains the two. Every refusal is phrased through damaged_file_text.
 */
#include "home/whole_file.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "home/home.hpp"
#include "platform/processes.hpp"

namespace bc {

namespace {

std::mutex& target_lock(const fs::path& target) {
    // A fixed set of locks picked by the path: enough to keep writers of one
    // file apart without a table that grows.
    static std::array<std::mutex, 64> locks;
    // The normalized path is hashed, so "a/./b" and "a/b" pick the same mutex; two different files
    // may share one, which only makes them wait for each other.
    return locks[std::hash<std::string>{}(target.lexically_normal().string()) % locks.size()];
}

// nlohmann's texts begin with "[json.exception.parse_error.101] parse error at ";
// people need the place and the reason only.
std::string parse_failure(std::string_view error) {
    // Only the bracketed prefix is cut, and only when the text starts with "[json.exception.".
    if (auto end = error.find("] "); error.starts_with("[json.exception.") && end != std::string_view::npos)
        error.remove_prefix(end + 2);
    if (error.starts_with("parse error at ")) error.remove_prefix(15);
    return std::string(error);
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view bytes, platform::Access access) {
    fs::path tmp = target;
    // The extension is replaced: settings.json written by process 4242 goes through
    // settings.tmp4242.
    tmp.replace_extension(fmt::format("tmp{}", platform::process_id()));
    // Taken before the temporary file is written, since every thread of this process uses the same
    // temporary name for a target.
    std::lock_guard lock(target_lock(target));
    if (Status w = platform::write_new_file(tmp, bytes, access); !w) return w;
    if (Status r = platform::replace_file(tmp, target); !r) return r;
    platform::sync_folder(target.parent_path());
    return {};
}

void remove_unfinished_writes(const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string ext = entry.path().extension().string();
        // A bare ".tmp" (four characters) and other extensions are passed over.
        if (ext.size() <= 4 || !ext.starts_with(".tmp")) continue;
        const std::string digits = ext.substr(4);
        // At most ten digits, so std::stoll cannot overflow.
        if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::int64_t pid = std::stoll(digits);
        std::error_code kind;
        if (!entry.is_regular_file(kind) || platform::process_exists(pid)) continue;
        // A secret may lie in it (settings.json holds the keys): it must not outlive the write.
        fs::remove(entry.path(), kind);
    }
}

std::string damaged_file_text(const fs::path& path, std::string_view why) {
    return fmt::format("{} does not parse ({}); mend it or move it away", path.string(), why);
}

Result<std::optional<std::string>> read_store_text(const fs::path& path) {
    std::error_code ec;
    // When the existence check itself fails, the read is tried and reports the file as unreadable
    // instead of absent.
    if (!fs::exists(path, ec) && !ec) return std::optional<std::string>();
    std::optional<std::string> text = read_text_file(path);
    if (!text) return fail(fmt::format("{} cannot be read; check its permissions", path.string()));
    return text;
}

Result<std::optional<Json>> parse_store_text(const fs::path& path, const Result<std::optional<std::string>>& text) {
    if (!text) return fail(text.error());
    if (!*text) return std::optional<Json>();
    const std::string& bytes = **text;
    // A file of only spaces, tabs or line ends counts as damaged, not as absent.
    if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) return fail(damaged_file_text(path, "it is empty"));
    Result<Json> parsed = parse_json(bytes);
    if (!parsed) return fail(damaged_file_text(path, parse_failure(parsed.error())));
    return std::optional<Json>(std::move(parsed).value());
}

Result<std::optional<Json>> read_json_file(const fs::path& path) { return parse_store_text(path, read_store_text(path)); }

}  // namespace bc
