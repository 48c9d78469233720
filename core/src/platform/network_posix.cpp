/*
 * Turns the host a server listens on into addresses other devices can use.
 * addresses_for_other_devices answers loopback and explicit hosts itself. For a wildcard host it
 * has interface_addresses walk the system's interface list, format each usable address, and return
 * them sorted without duplicates.
 */
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace bc::platform {

namespace {

bool loopback_host(std::string_view host) {
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Deleter, so the getifaddrs list is freed on every return.
struct IfaddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::vector<std::string> interface_addresses(bool ipv6) {
    std::vector<std::string> out;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return out;
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    for (const ifaddrs* a = raw; a; a = a->ifa_next) {
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        // IPv4 addresses are kept in both modes, so "::" lists them alongside IPv6 ones.
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
        } else if (ipv6 && a->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            // A link-local address needs the interface's name to be used.
            if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) out.push_back("[" + std::string(text) + "]");
        }
    }
    // An address seen on two entries appears once, and the order is text order, not interface
    // order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

std::vector<std::string> addresses_for_other_devices(std::string_view host) {
    if (host.empty() || loopback_host(host)) return {};
    if (host == "0.0.0.0") return interface_addresses(false);
    if (host == "::") return interface_addresses(true);
    // Any other host with a colon is taken as IPv6 and bracketed: "2001:db8::5" becomes
    // "[2001:db8::5]".
    if (host.find(':') != std::string_view::npos) return {"[" + std::string(host) + "]"};
    return {std::string(host)};
}

}  // namespace bc::platform
