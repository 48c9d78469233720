#pragma once
// Which pages the desktop window shows and lets use its commands. The window
// holds its own first page (scheme "brindlecast", host "localhost") and pages
// of a server on this computer (http on 127.0.0.1 or localhost, any port).

#include <string_view>

namespace bc {

// The window's first page and the origin the server's CORS layer allows for it.
inline constexpr std::string_view kAppScheme = "brindlecast";
inline constexpr std::string_view kFirstPage = "brindlecast://localhost/index.html";

// The policy sent with the window's own pages.
inline constexpr std::string_view kAppPagePolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src http://127.0.0.1:*; img-src 'self' data:";

// The commands pages may invoke.
bool is_app_command(std::string_view name);

// A page at this address may invoke the commands.
bool may_use_commands(std::string_view uri);

// What the window does with a navigation to this address.
enum class Navigation { Show, OpenOutside, Refuse };
Navigation navigation_for(std::string_view uri);

}  // namespace bc
