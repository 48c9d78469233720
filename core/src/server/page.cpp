/*
 * Serves the web page's parts, which are carried in the executable as fixed texts, each with its
 * content type. Only the page itself is rewritten per request: boot_page puts a build script, and
 * for local requests the owner token, in place of each boot marker. The token goes in as a literal
 * from script_string, which relies on next_code_point to decode UTF-8 so that it can escape by
 * code point rather than by byte.
 */
#include "server/page.hpp"

#include <fmt/format.h>

#include "server/app_state.hpp"
#include "server/caller.hpp"
#include "server/context.hpp"
#include "version.hpp"

namespace bc {

namespace carried {
extern const std::string_view page_html;
extern const std::string_view page_js;
extern const std::string_view page_css;
extern const std::string_view page_svg;
std::optional<std::string_view> page_module(std::string_view name);
}  // namespace carried

namespace {

constexpr std::string_view kBootMarker = "<!--boot-->";
constexpr std::string_view kScriptType = "text/javascript; charset=utf-8";

// The code point of the UTF-8 sequence at `i` and its length; a broken
// sequence gives U+FFFD for its first byte.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t cp = 0;
    // ASCII passes as a single byte.
    if (lead < 0x80) return {lead, 1};
    // Lead bytes 0xC0 and 0xC1 could only start over-long two-byte forms, so they fall to the
    // replacement branch; the lead's low bits start the value.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    // A sequence cut off by the end of the text also gives U+FFFD and moves one byte on, so the
    // caller's loop always advances.
    if (i + length > text.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Over-long forms, surrogates and values past U+10FFFF are not characters.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {0xFFFD, 1};
    return {cp, length};
}

Response carried_text(std::string_view content_type, std::string_view text) {
    Response r;
    r.headers.set("content-type", std::string(content_type));
    r.body = std::string(text);
    return r;
}

}  // namespace

std::string_view page_template() { return carried::page_html; }
std::string_view page_script() { return carried::page_js; }
std::string_view page_style() { return carried::page_css; }
std::string_view page_icon() { return carried::page_svg; }
std::optional<std::string_view> page_module(std::string_view name) { return carried::page_module(name); }

std::string script_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, length] = next_code_point(text, i);
        i += length;
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp >= 0x20 && cp < 0x7F && cp != '<') {
            out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
            // Outside the basic plane: a surrogate pair.
            const char32_t v = cp - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        }
    }
    out += '"';
    return out;
}

std::string boot_page(std::string_view page, std::optional<std::string_view> token) {
    std::string boot;
    if (token) boot = fmt::format("<script>window.BC_TOKEN={};</script>", script_string(*token));
    boot += fmt::format("<script>window.BC_BUILD={};</script>", kBuild);
    std::string out;
    // Reserved for one replacement; a template with more markers just grows the string.
    out.reserve(page.size() + boot.size());
    for (std::size_t at = 0;;) {
        const std::size_t found = page.find(kBootMarker, at);
        if (found == std::string_view::npos) {
            out += page.substr(at);
            return out;
        }
        out += page.substr(at, found - at);
        out += boot;
        // The search resumes past the marker in the template, and a template with no marker comes
        // back unchanged.
        at = found + kBootMarker.size();
    }
}

Response page_handler(Context& ctx) {
    // Nothing but the request's own road decides: a page that passed a tunnel or proxy holds no token.
    const bool local = is_local_request(ctx.peer(), ctx.headers());
    Response r = carried_text("text/html; charset=utf-8",
                              boot_page(page_template(), local ? std::optional<std::string_view>(ctx.state.token)
                                                               : std::nullopt));
    // no-store keeps the token-bearing page out of caches, so each request gets a page built for
    // its own road.
    r.headers.set("cache-control", "no-store");
    return r;
}

Response app_js_handler(Context&) { return carried_text(kScriptType, page_script()); }

Response page_module_handler(Context& ctx) {
    // Unknown names answer as any unknown path does.
    auto module = page_module(ctx.param("name"));
    return module ? carried_text(kScriptType, *module) : empty_response(404);
}

Response app_css_handler(Context&) { return carried_text("text/css; charset=utf-8", page_style()); }
Response icon_handler(Context&) { return carried_text("image/svg+xml", page_icon()); }

}  // namespace bc
