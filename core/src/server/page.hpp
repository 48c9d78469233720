#pragma once
// The web page: its template, entry module (app.js) and the modules it
// imports (js/<name>), style sheet and icon, carried in the executable and
// served as they are, except that GET / writes the boot scripts in place of
// the template's marker. Only a request straight from this computer gets the
// owner token in its page.

#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace bc {

struct Context;

std::string_view page_template();
std::string_view page_script();  // app.js, the entry module
// The module of core/page/js/ with that file name, e.g. "core.js".
std::optional<std::string_view> page_module(std::string_view name);
std::string_view page_style();
std::string_view page_icon();

// `text` as a double-quoted JavaScript string literal that is safe inside a
// script element: '"' and '\' escaped with a backslash, and '<' and every
// character outside printable ASCII (U+2028 and U+2029 among them) as \uXXXX.
std::string script_string(std::string_view text);

// The template with every "<!--boot-->" replaced by the token script (only
// when `token` is given) followed by the build script.
std::string boot_page(std::string_view page, std::optional<std::string_view> token);

Response page_handler(Context& ctx);
Response app_js_handler(Context& ctx);
Response page_module_handler(Context& ctx);
Response app_css_handler(Context& ctx);
Response icon_handler(Context& ctx);

}  // namespace bc
