#pragma once
// The program's JSON rules: objects keep their keys in byte order (nlohmann's
// std::map), files are pretty with two spaces, lines and the wire are compact.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace bc {

using Json = nlohmann::json;

// Nesting past this is refused before the parser sees it, so hostile input
// cannot drive deep recursion anywhere downstream.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Whole text must be one JSON value, with white space around it only. A
// byte-order mark or bytes that are not UTF-8 are errors.
Result<Json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Two-space pretty form without a trailing newline (settings, catalog, model files).
std::string pretty_json(const Json& value);
// One line, no spaces (jobs.json, library lines, replies).
std::string compact_json(const Json& value);
// An object given member by member, each value as compact JSON text (made
// now or kept from earlier), written as compact_json writes the same object:
// members in byte order of their keys. Cheaper than building the object
// when most of it is text already.
class JsonObjectText {
public:
    // Adds the member, or replaces its value when the key is there.
    void set(std::string_view key, std::string raw);
    void set_value(std::string_view key, const Json& value) { set(key, compact_json(value)); }
    std::string text() const;

private:
    std::vector<std::pair<std::string, std::string>> members_;
};

bool valid_utf8(std::string_view text);
// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Member lookups that treat a member of the wrong type as absent.
const std::string* json_string(const Json& object, std::string_view key);
const Json* json_member(const Json& object, std::string_view key);
// A JSON number written without fraction or exponent, 0 or more (nlohmann
// reads such a number as an integer type and everything else as a float);
// nothing for any other value or none.
std::optional<std::uint64_t> json_whole_number(const Json* value);
// A copy of the member, or null when it is missing.
Json json_member_or_null(const Json& object, std::string_view key);
// A text member, or the empty text when it is missing or not a text.
std::string_view json_text(const Json& object, std::string_view key);
// True only when the member is the boolean true.
bool json_true(const Json& object, std::string_view key);

}  // namespace bc
