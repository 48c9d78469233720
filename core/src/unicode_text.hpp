#pragma once
// Request texts are limited and trimmed by characters (Unicode scalar
// values), never by bytes, so a cut never splits a character. The texts
// come from parsed JSON and are valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace bc {

// Without Unicode white space (the White_Space property) at either end;
// bytes that are not UTF-8 stop the trim.
std::string_view trim_unicode_space(std::string_view text);

// The first `count` characters of `text`.
std::string first_chars(std::string_view text, std::size_t count);

// The number of characters; a byte that starts none counts as one.
std::size_t char_count(std::string_view text);

// The text padded with spaces to at least `width` characters, on the right
// (left-aligned) or on the left (right-aligned).
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace bc
