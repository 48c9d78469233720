#include "storage/uploads.hpp"


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "json_text.hpp"
#include "sha256.hpp"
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

// Each symbol's six bits at their place in a group of four; a byte outside
// the alphabet sets the top bit, so one test covers a whole run of groups.
struct GroupTables {
    std::array<std::array<std::uint32_t, 256>, 4> at;
};

constexpr GroupTables group_tables() {
    GroupTables t{};
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t c = 0; c < 256; ++c)
            t.at[k][c] = kBase64[c] < 0 ? 0x80000000u : std::uint32_t(kBase64[c]) << (18 - 6 * k);
    return t;
}

constexpr GroupTables kGroups = group_tables();

// Decodes whole groups of four symbols. `out` may be `in` itself or lie
// before it: each group is read whole before its three bytes are written.
bool decode_groups(const char* in, std::size_t groups, char* out) {
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    std::uint32_t seen = 0;
    for (std::size_t g = 0; g < groups; ++g, s += 4, out += 3) {
        const std::uint32_t v = kGroups.at[0][s[0]] | kGroups.at[1][s[1]] | kGroups.at[2][s[2]] | kGroups.at[3][s[3]];
        seen |= v;
        out[0] = static_cast<char>(v >> 16);
        out[1] = static_cast<char>(v >> 8);
        out[2] = static_cast<char>(v);
    }
    return (seen & 0x80000000u) == 0;
}

// Groups decoded per step: their 48 KiB are hashed while still in the cache.
constexpr std::size_t kGroupsPerStep = 16384;

// Strict base64 (decode_base64_strict's rule) decoded into `out`, which may
// be the start of the text's own memory; the bytes go to `hash` as they come.
std::optional<std::size_t> decode_base64_into(std::string_view text, char* out, Sha256* hash) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return 0;
    const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t whole = text.size() / 4 - 1;  // groups before the last
    char* o = out;
    for (std::size_t g = 0; g < whole; g += kGroupsPerStep) {
        const std::size_t n = std::min(kGroupsPerStep, whole - g);
        if (!decode_groups(text.data() + 4 * g, n, o)) return std::nullopt;
        if (hash) hash->update(std::string_view(o, 3 * n));
        o += 3 * n;
    }
    const std::string_view last = text.substr(4 * whole);
    const int a = symbol(last[0]), b = symbol(last[1]);
    const int c = padding == 2 ? 0 : symbol(last[2]);
    const int d = padding >= 1 ? 0 : symbol(last[3]);
    if ((a | b | c | d) < 0) return std::nullopt;
    // Bits that carry no data must be zero, so each text decodes from one form only.
    if ((padding == 2 && (b & 0x0F)) || (padding == 1 && (c & 0x03))) return std::nullopt;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    char* tail = o;
    *o++ = static_cast<char>(v >> 16);
    if (padding < 2) *o++ = static_cast<char>(v >> 8);
    if (padding < 1) *o++ = static_cast<char>(v);
    if (hash) hash->update(std::string_view(tail, static_cast<std::size_t>(o - tail)));
    return static_cast<std::size_t>(o - out);
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size() && json_space(s[i])) ++i;
    return i;
}

// Past the text that starts with the quote at s[i], or npos when it does not end.
std::size_t skip_string(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// Past the value that starts at s[i]. Only its extent: whether it is well
// formed is left to the parse of everything but the picture.
std::size_t skip_value(std::string_view s, std::size_t i) {
    if (i >= s.size()) return std::string_view::npos;
    if (s[i] == '"') return skip_string(s, i);
    if (s[i] == '{' || s[i] == '[') {
        std::size_t depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                i = skip_string(s, i);
                if (i == std::string_view::npos) return i;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return std::string_view::npos;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !json_space(s[i])) ++i;
    return i;
}

bool plain(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// The length of the run of plain printable ASCII at `p`. A picture's text is
// tens of megabytes of it, so whole blocks are tested at once where the
// processor has vector instructions (every x86-64 has SSE2).
std::size_t plain_run(const char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    auto odd = [&](const char* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // Signed: bytes from 0x80 up count as below the space too.
        return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    };
    for (; i + 64 <= n; i += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(odd(p + i), odd(p + i + 16)),
                                         _mm_or_si128(odd(p + i + 32), odd(p + i + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
#endif
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    while (i < n && plain(s[i])) ++i;
    return i;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    std::optional<std::string> hex = hash.hex();
    // SHA-256 is always present in OpenSSL; a failure here is a broken library.
    assert(hex);
    return hex ? std::move(*hex) : std::string();
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::string out(text.size() / 4 * 3 - padding, '\0');
    if (!decode_base64_into(text, out.data(), nullptr)) return std::nullopt;
    return out;
}

namespace {

std::string_view picture_base64(std::string_view data) {
    if (auto comma = data.find(','); comma != std::string_view::npos) data.remove_prefix(comma + 1);
    return trim_unicode_space(data);
}

}  // namespace

std::optional<std::string> decode_picture_data(std::string_view data) {
    return decode_base64_strict(picture_base64(data));
}

std::optional<DecodedPicture> decode_picture_in_place(std::span<char> data) {
    const std::string_view text = picture_base64(std::string_view(data.data(), data.size()));
    Sha256 hash;
    std::optional<std::size_t> length = decode_base64_into(text, data.data(), &hash);
    if (!length) return std::nullopt;
    std::optional<std::string> hex = hash.hex();
    // SHA-256 is always present in OpenSSL; a failure here is a broken library.
    assert(hex);
    return DecodedPicture{std::string_view(data.data(), *length), hex ? std::move(*hex) : std::string()};
}

std::optional<std::span<char>> raw_picture_text(std::string& body) {
    constexpr auto none = std::string_view::npos;
    const std::string_view s(body);
    std::size_t i = skip_space(s, 0);
    if (i >= s.size() || s[i] != '{') return std::nullopt;
    i = skip_space(s, i + 1);
    std::size_t begin = none, end = none, escapes = 0;
    for (;;) {
        if (i >= s.size() || s[i] != '"') return std::nullopt;
        const std::size_t key_end = skip_string(s, i);
        if (key_end == none) return std::nullopt;
        const std::string_view key = s.substr(i + 1, key_end - i - 2);
        // An escaped name may spell "data" too.
        if (key.find('\\') != none) return std::nullopt;
        i = skip_space(s, key_end);
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        i = skip_space(s, i + 1);
        if (key == "data") {
            // Of two the parser keeps the last; this takes only one.
            if (begin != none || i >= s.size() || s[i] != '"') return std::nullopt;
            std::size_t j = i + 1;
            for (;;) {
                j += plain_run(s.data() + j, s.size() - j);
                if (j >= s.size()) return std::nullopt;
                if (s[j] == '"') break;
                if (s[j] != '\\' || j + 1 >= s.size() || s[j + 1] != '/') return std::nullopt;
                j += 2;
                ++escapes;
            }
            begin = i + 1;
            end = j;
            i = j + 1;
        } else {
            i = skip_value(s, i);
            if (i == none) return std::nullopt;
        }
        i = skip_space(s, i);
        if (i < s.size() && s[i] == ',') {
            i = skip_space(s, i + 1);
            continue;
        }
        if (i < s.size() && s[i] == '}') break;
        return std::nullopt;
    }
    if (begin == none || skip_space(s, i + 1) != s.size()) return std::nullopt;

    // The text holds nothing a JSON string could refuse or read differently,
    // so the whole body parses exactly when the body without it does, to the
    // same object with this text as "data".
    std::string rest;
    rest.reserve(s.size() - (end - begin));
    rest.append(s.substr(0, begin)).append(s.substr(end));
    Result<Json> parsed = parse_json(rest);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const std::string* data = json_string(*parsed, "data");
    if (!data || !data->empty()) return std::nullopt;

    char* text = body.data() + begin;
    std::size_t length = end - begin;
    if (escapes > 0) {
        // "\/" is "/".
        std::size_t o = 0;
        for (std::size_t k = 0; k < length; ++k) {
            if (text[k] == '\\') ++k;
            text[o++] = text[k];
        }
        length = o;
    }
    return std::span<char>(text, length);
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

namespace {

Result<std::string> store_as(const std::filesystem::path& home, std::string id, std::string_view bytes) {
    const std::filesystem::path target = uploads_dir(home) / id;
    std::error_code ec;
    // Same name, same bytes: a repeated upload writes nothing.
    if (std::filesystem::is_regular_file(target, ec)) return id;
    if (Status written = write_file_atomic(target, bytes); !written) return fail(written.error());
    return id;
}

}  // namespace

Result<std::string> store_upload(const std::filesystem::path& home, std::string_view bytes,
                                 std::string_view extension) {
    return store_as(home, upload_id(bytes, extension), bytes);
}

Result<std::string> store_upload(const std::filesystem::path& home, const DecodedPicture& picture,
                                 std::string_view extension) {
    return store_as(home, fmt::format("{}.{}", picture.sha256_hex.substr(0, kUploadIdDigits), extension),
                    picture.bytes);
}

}  // namespace bc
