/*
 * Measures, cuts, pads and trims UTF-8 text by characters. A byte is told apart as a lead or a
 * continuation byte by its top two bits, so counting, cutting and padding only count lead bytes.
 * Trimming instead decodes the code point at either end and tests it against a fixed White_Space
 * list.
 */
#include "unicode_text.hpp"

#include <cstdint>

#include "json_text.hpp"

namespace bc {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point whose encoding starts at `text[0]`, and its length in bytes.
std::uint32_t decode_at(std::string_view text, std::size_t& length) {
    // The lead byte's high bits give the length and its payload bits. For example, E3 80 80 gives
    // length 3 and cp 0x03, then 0xC0, then 0x3000.
    const auto c = static_cast<unsigned char>(text[0]);
    std::uint32_t cp;
    if (c < 0x80) length = 1, cp = c;
    else if ((c & 0xE0) == 0xC0) length = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) length = 3, cp = c & 0x0F;
    else length = 4, cp = c & 0x07;
    // A sequence cut off by the end of the text yields U+FFFD over one byte, so the trim always
    // has a length to step by.
    if (length > text.size()) {
        length = 1;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    return cp;
}

// White space whose encoding starts at `text[0]`, and its length; bytes that
// are not UTF-8 are none.
bool white_space_at(std::string_view text, std::size_t& length) {
    const std::uint32_t c = decode_at(text, length);
    // The decode does not look at the continuation bytes' top bits; valid_utf8 does, so malformed
    // bytes never pass as space.
    return white_space(c) && valid_utf8(text.substr(0, length));
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t length = 0;
        if (!white_space_at(text, length)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Back up over continuation bytes to the last lead byte. The decode from there must end
        // exactly at the text's end, else the tail is not one whole character and the trim stops.
        std::size_t start = text.size() - 1;
        while (start > 0 && continuation(static_cast<unsigned char>(text[start]))) --start;
        std::size_t length = 0;
        if (!white_space_at(text.substr(start), length) || start + length != text.size()) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (continuation(static_cast<unsigned char>(text[i]))) continue;
        // The cut falls before the (count+1)-th lead byte. For "héllo" with count 2, the third
        // character starts at byte 3, giving "hé"; a text with fewer characters is returned whole.
        if (seen++ == count) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if (!continuation(c)) ++n;
    return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
    const std::size_t n = char_count(text);
    return std::string(text) + std::string(n < width ? width - n : 0, ' ');
}

std::string pad_left(std::string_view text, std::size_t width) {
    const std::size_t n = char_count(text);
    return std::string(n < width ? width - n : 0, ' ') + std::string(text);
}

}  // namespace bc
