#include "storage/uploads.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <cassert>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "json_text.hpp"
#include "unicode_text.hpp"

namespace bc {

namespace {

constexpr std::size_t kUploadIdDigits = 32;

constexpr std::array<std::int8_t, 256> base64_values() {
    std::array<std::int8_t, 256> values{};
    for (auto& v : values) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}

constexpr auto kBase64 = base64_values();

int symbol(char c) { return kBase64[static_cast<unsigned char>(c)]; }

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 is always present in OpenSSL; a failure here is a broken library.
    [[maybe_unused]] int ok = EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    assert(ok == 1);
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned i = 0; i < length; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    return hex;
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.resize(text.size() / 4 * 3 - padding);
    char* o = out.data();
    const std::size_t whole = text.empty() ? 0 : text.size() - 4;  // groups before the last
    for (std::size_t i = 0; i < whole; i += 4) {
        const int a = symbol(text[i]), b = symbol(text[i + 1]), c = symbol(text[i + 2]), d = symbol(text[i + 3]);
        if ((a | b | c | d) < 0) return std::nullopt;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
    if (text.empty()) return out;
    const std::string_view last = text.substr(whole);
    const int a = symbol(last[0]), b = symbol(last[1]);
    const int c = padding == 2 ? 0 : symbol(last[2]);
    const int d = padding >= 1 ? 0 : symbol(last[3]);
    if ((a | b | c | d) < 0) return std::nullopt;
    // Bits that carry no data must be zero, so each text decodes from one form only.
    if ((padding == 2 && (b & 0x0F)) || (padding == 1 && (c & 0x03))) return std::nullopt;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    *o++ = static_cast<char>(v >> 16);
    if (padding < 2) *o++ = static_cast<char>(v >> 8);
    if (padding < 1) *o++ = static_cast<char>(v);
    return out;
}

std::optional<std::string> decode_picture_data(std::string_view data) {
    if (auto comma = data.find(','); comma != std::string_view::npos) data.remove_prefix(comma + 1);
    return decode_base64_strict(trim_unicode_space(data));
}

std::optional<std::string_view> picture_extension(std::string_view bytes) {
    if (bytes.size() >= 4 && bytes.starts_with("\x89PNG")) return "png";
    if (bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
    if (bytes.size() >= 13 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
    return std::nullopt;
}

std::string upload_id(std::string_view bytes, std::string_view extension) {
    return fmt::format("{}.{}", sha256_hex(bytes).substr(0, kUploadIdDigits), extension);
}

std::optional<std::filesystem::path> upload_path(const std::filesystem::path& home, std::string_view id) {
    const std::size_t dot = id.find('.');
    if (dot != kUploadIdDigits) return std::nullopt;
    for (char c : id.substr(0, dot))
        if (!hex_digit(c)) return std::nullopt;
    const std::string_view extension = id.substr(dot + 1);
    if (extension != "png" && extension != "jpg" && extension != "webp") return std::nullopt;
    std::filesystem::path path = uploads_dir(home) / std::string(id);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

Result<std::string> store_upload(const std::filesystem::path& home, std::string_view bytes,
                                 std::string_view extension) {
    std::string id = upload_id(bytes, extension);
    const std::filesystem::path target = uploads_dir(home) / id;
    std::error_code ec;
    // Same name, same bytes: a repeated upload writes nothing.
    if (std::filesystem::is_regular_file(target, ec)) return id;
    if (Status written = write_file_atomic(target, bytes); !written) return fail(written.error());
    return id;
}

}  // namespace bc
