/*
 * Stores masks under a name derived from their SHA-256, so equal texts share one file in the
 * uploads folder. They are read back only through a name that passes is_mask_name.
 */
#include "storage/masks.hpp"

#include <algorithm>
#include <system_error>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "storage/uploads.hpp"

namespace bc {

namespace {

constexpr std::size_t kDigits = 32;
constexpr std::string_view kExtension = ".mask";

}  // namespace

bool is_mask_name(std::string_view text) {
    if (text.size() != kDigits + kExtension.size() || !text.ends_with(kExtension)) return false;
    return std::all_of(text.begin(), text.begin() + kDigits,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> store_mask(const std::filesystem::path& home, std::string_view text) {
    // The first 32 hex digits plus ".mask" make a 37-character name, the only length is_mask_name
    // accepts.
    std::string name = sha256_hex(text).substr(0, kDigits) + std::string(kExtension);
    const std::filesystem::path target = uploads_dir(home) / name;
    std::error_code ec;
    // Same name, same text: a mask used again is written once.
    if (std::filesystem::is_regular_file(target, ec)) return name;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (Status written = write_file_atomic(target, text); !written) return fail(written.error());
    return name;
}

std::optional<std::string> read_mask(const std::filesystem::path& home, std::string_view name) {
    // Only lowercase hex and the fixed suffix pass, so a name with a slash or ".." never reaches
    // outside the uploads folder.
    if (!is_mask_name(name)) return std::nullopt;
    return read_text_file(uploads_dir(home) / std::string(name));
}

}  // namespace bc
