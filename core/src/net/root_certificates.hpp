#pragma once
// The public root certificate authorities that every HTTPS connection of the
// program is checked against, carried inside the program (the build fills
// them in from Mozilla's list), so the system's own store plays no part.

#include <string_view>

namespace bc::net {

// PEM text of every carried root.
std::string_view carried_root_certificates();

}  // namespace bc::net
