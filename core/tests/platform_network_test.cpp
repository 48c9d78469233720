/*
 * Checks which addresses addresses_for_other_devices offers. Loopback names and an empty host give
 * none, a specific host comes back as given with IPv6 literals in brackets, and the wildcard hosts
 * list interface addresses.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "platform/network.hpp"

namespace bc::platform {
namespace {

TEST(AddressesForOtherDevices, ByTheHostListenedOn) {
    struct Case { const char* host; std::vector<std::string> addresses; };
    const Case cases[] = {
        {"127.0.0.1", {}},
        {"127.0.0.2", {}},
        {"localhost", {}},
        {"::1", {}},
        {"", {}},
        {"192.168.1.20", {"192.168.1.20"}},
        {"2001:db8::5", {"[2001:db8::5]"}},
        {"myhost.lan", {"myhost.lan"}},
    };
    for (const Case& c : cases) EXPECT_EQ(addresses_for_other_devices(c.host), c.addresses) << c.host;
}

TEST(AddressesForOtherDevices, EveryInterfaceIsAnIpv4AddressBeyondLoopback) {
    for (const std::string& a : addresses_for_other_devices("0.0.0.0")) {
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, a.c_str(), &parsed), 1) << a;
        EXPECT_FALSE(a.starts_with("127.")) << a;
    }
    // "::" lists the IPv4 ones too.
    const auto all = addresses_for_other_devices("::");
    for (const std::string& a : addresses_for_other_devices("0.0.0.0"))
        EXPECT_NE(std::find(all.begin(), all.end(), a), all.end()) << a;
}

}  // namespace
}  // namespace bc::platform
