/*
 * Encodes text for form-style queries byte by byte and joins name/value pairs with it. A multibyte
 * UTF-8 character therefore becomes several %XX groups, and an empty pair list gives an empty
 * string.
 */
#include "net/form.hpp"

namespace bc::net {

std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '*' ||
                          u == '-' || u == '.' || u == '_';
        if (keep) out += c;
        else if (u == ' ') out += '+';
        else {
            // Uppercase hex, high nibble first, so byte 0xC3 gives "%C3".
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_encode(name);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

}  // namespace bc::net
