/*
 * Trimming, ASCII case folding and a control-byte test over string_views. The trim results are
 * views into the caller's text, so they are valid only while that text is. Case handling changes
 * only A-Z and leaves every other byte as it is, UTF-8 included.
 */
#include "text_rules.hpp"

#include <algorithm>

namespace bc {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_of(std::string_view text, std::string_view set) {
    const std::size_t first = text.find_first_not_of(set);
    // When the text is empty or made only of bytes in the set, the result is an empty view, so
    // find_last_not_of below always finds a byte.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace

std::string_view trim_blanks(std::string_view text) { return trim_of(text, " \t"); }

std::string_view trim_ascii_space(std::string_view text) { return trim_of(text, " \t\r\n\v\f"); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) == lower(y); });
}

bool has_control_character(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace bc
