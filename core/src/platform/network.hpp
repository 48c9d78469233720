#pragma once
// The addresses at which other devices reach this computer.

#include <string>
#include <string_view>
#include <vector>

namespace bc::platform {

// Where a server listening on `host` can be reached from other devices, as
// address texts ready for a URL (IPv6 in brackets): for "0.0.0.0" every
// network interface's IPv4 address (up, not loopback), for "::" their IPv6
// addresses (not link-local) too, for a loopback host none, and for any
// other host that host alone.
std::vector<std::string> addresses_for_other_devices(std::string_view host);

}  // namespace bc::platform
