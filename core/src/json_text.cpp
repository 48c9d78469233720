/*
 * Implements the JSON helpers. parse_json first runs three cheap checks: no byte-order mark, UTF-8
 * checked sequence by sequence through utf8_sequence, and bracket depth under the limit. Only then
 * does nlohmann parse the text, and a parse exception becomes a failed Result.
 * replace_invalid_utf8 and valid_utf8 share utf8_sequence, so text one accepts passes through the
 * other unchanged. JsonObjectText keeps members in insertion order and sorts pointers to them only
 * when text() builds the string. The lookup helpers all go through json_member, so a non-object or
 * a missing key gives null, empty or false instead of an exception.
 */
#include "json_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace bc {

namespace {

// Counts bracket depth outside strings; cheap next to parsing.
bool nesting_within(std::string_view text, std::size_t max_depth) {
    // Brackets inside strings are skipped, with escapes tracked so an escaped quote does not end
    // the string. A closing bracket at depth 0 is ignored here; unbalanced text is left for the
    // parser to reject.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            // Stops at the first bracket past the limit: with max_depth 256, the 257th unclosed
            // opening bracket returns false without scanning the rest.
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return true;
}

}  // namespace

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when there is none.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i) {
    // Takes the lead byte's payload bits, then folds in six bits from each continuation byte. For
    // example, bytes C3 A9 give len 2 and cp (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and
    // so is not overlong.
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is invalid, so no byte past n is read.
    if (i + len > n) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return len;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_sequence(s, text.size(), i);
        // Only one byte is replaced before scanning resumes. A three-byte sequence cut to two
        // bytes therefore gives two replacements: the lead fails the length test, then the lone
        // continuation byte matches no lead pattern.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        std::size_t len = utf8_sequence(s, n, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

Result<Json> parse_json(std::string_view text, std::size_t max_depth) {
    // The mark is itself valid UTF-8, so only this explicit test refuses it.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("a byte-order mark is not JSON");
    if (!valid_utf8(text)) return fail("the text is not UTF-8");
    if (!nesting_within(text, max_depth))
        return fail(fmt::format("JSON nested deeper than {} levels", max_depth));
    try {
        // The iterator overload parses strictly: anything but white space after the value throws,
        // and the catch turns that into a failed Result.
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

std::string pretty_json(const Json& value) {
    // error_handler_t::replace keeps dump from throwing on strings that hold invalid UTF-8.
    // ensure_ascii false leaves non-ASCII text unescaped.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string compact_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A repeated key overwrites the value in its existing slot. The slot order does not matter,
// because text() sorts.
void JsonObjectText::set(std::string_view key, std::string raw) {
    for (auto& [k, v] : members_)
        if (k == key) {
            v = std::move(raw);
            return;
        }
    members_.emplace_back(std::string(key), std::move(raw));
}

std::string JsonObjectText::text() const {
    std::vector<const std::pair<std::string, std::string>*> order;
    order.reserve(members_.size());
    // Reserves two braces plus, for each member, the key and value with two quotes, a colon and a
    // comma. An escaped key can still make the output longer.
    std::size_t size = 2;
    for (const auto& m : members_) {
        order.push_back(&m);
        size += m.first.size() + m.second.size() + 4;
    }
    // std::string's operator< compares bytes, the same key order nlohmann's std::map gives
    // compact_json.
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out;
    out.reserve(size);
    out += '{';
    for (const auto* m : order) {
        // Before the first member out holds only '{', so a size above 1 means a member came before
        // and a comma is needed.
        if (out.size() > 1) out += ',';
        // Printable ASCII keys without a quote or backslash are copied as they are. Any other key
        // is escaped by writing it as a JSON string.
        const bool plain = std::all_of(m->first.begin(), m->first.end(), [](char c) {
            return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
        });
        if (plain) {
            out += '"';
            out += m->first;
            out += '"';
        } else {
            out += compact_json(Json(m->first));
        }
        out += ':';
        out += m->second;
    }
    out += '}';
    return out;
}

const Json* json_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Json json_member_or_null(const Json& object, std::string_view key) {
    const Json* m = json_member(object, key);
    return m ? *m : Json();
}

const std::string* json_string(const Json& object, std::string_view key) {
    const Json* m = json_member(object, key);
    return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::string_view json_text(const Json& object, std::string_view key) {
    const std::string* s = json_string(object, key);
    return s ? std::string_view(*s) : std::string_view();
}

std::optional<std::uint64_t> json_whole_number(const Json* value) {
    if (!value) return std::nullopt;
    // A negative signed integer gives nothing. A signed value that is 0 or more, as code can
    // build, is converted.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

bool json_true(const Json& object, std::string_view key) {
    const Json* m = json_member(object, key);
    return m && m->is_boolean() && m->get<bool>();
}

}  // namespace bc
