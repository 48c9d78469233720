// Trims and cuts by characters: white space is Unicode's, a cut never
// splits a character, and bytes that are not UTF-8 are never taken for space.

#include <gtest/gtest.h>

#include <string_view>

#include "unicode_text.hpp"

namespace bc {
namespace {

TEST(UnicodeText, TrimTakesUnicodeWhiteSpaceOffBothEnds) {
    struct Case {
        std::string_view text, trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  a b  ", "a b"},
        {"\u00a0\u3000name\u2028\u2029", "name"},
        {"\u2000\u200a\u202f\u205f\u1680x\u0085", "x"},
        {"\u200bx", "\u200bx"},          // a zero-width space is not white space
        {"é ", "é"},                     // a character ending in a continuation byte stays
        {"\xc2\x20x", "\xc2\x20x"},      // a lead byte without its continuation: no space
        {"x \xa0", "x \xa0"},            // a lone continuation byte after a space
        {"x \xe3\x80", "x \xe3\x80"},    // a cut-off character at the end stops the trim
    };
    for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
}

TEST(UnicodeText, FirstCharsAndCountNeverSplitACharacter) {
    struct Case {
        std::string_view text;
        std::size_t count;
        std::string_view first;
    };
    const Case cases[] = {
        {"abc", 2, "ab"}, {"abc", 5, "abc"}, {"ééé", 2, "éé"}, {"a😀b", 2, "a😀"}, {"", 3, ""}, {"abc", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(first_chars(c.text, c.count), c.first) << c.text;
    EXPECT_EQ(char_count("a😀é"), 3u);
    EXPECT_EQ(pad_right("é", 3), "é  ");
    EXPECT_EQ(pad_left("é", 3), "  é");
}

}  // namespace
}  // namespace bc
