/*
 * Manages the access keys kept in the home folder's settings, without asking any server. new
 * creates a key and prints it, then explains on the standard error stream how another device opens
 * the page with it. remove deletes a key by name. list prints only names and creation times.
 */
#include "cli/key_command.hpp"

#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "home/settings.hpp"
#include "platform/network.hpp"

namespace bc {

namespace {

// How the holder of a new key opens the page: the page takes a key from the
// address's "#k=" part, or from its "Access key" form.
std::string key_use_text(const std::filesystem::path& home, const std::string& key) {
    // The port is the one saved in the settings.
    const std::uint16_t port = port_from_settings(load_settings(home));
    std::vector<std::string> addresses = platform::addresses_for_other_devices("0.0.0.0");
    // With no address found, one literal entry is added, so the loop prints a line and
    // addresses.front() below has an element.
    if (addresses.empty()) addresses.emplace_back("THIS-COMPUTERS-ADDRESS");
    std::string text = "On the other device, open (the key is in the address):\n";
    for (const std::string& a : addresses) text += fmt::format("  http://{}:{}/#k={}\n", a, port, key);
    text += fmt::format(
        "or open http://{}:{}/ and type the key into the \"Access key\" form.\n"
        "The server must listen beyond this computer for that: `brindlecast serve --host 0.0.0.0` on the same "
        "network, or `brindlecast link on` from anywhere (its address takes \"#k=\" and the key the same way).\n",
        addresses.front(), port);
    return text;
}

}  // namespace

Status run_key_command(const std::filesystem::path& home, const cli::KeyCommand& command) {
    if (auto* n = std::get_if<cli::KeyNew>(&command)) {
        auto key = create_access_key(home, n->name);
        if (!key) return fail(key.error());
        // The name and key go to the standard output and the usage text to the standard error
        // stream, so redirecting the output captures only the key line.
        std::cout << fmt::format("{}: {}\n", n->name, *key) << std::flush;
        std::cerr << key_use_text(home, *key);
        return {};
    }
    // Any command that is neither new nor remove falls through to the listing.
    if (auto* r = std::get_if<cli::KeyRemove>(&command)) {
        if (Status s = remove_access_key(home, r->name); !s) return s;
        std::cout << fmt::format("removed {}\n", r->name);
        return {};
    }
    // The keys themselves are never printed.
    for (const Json& k : list_access_keys(home))
        std::cout << fmt::format("{:<16} {}\n", json_text(k, "name"), json_text(k, "created"));
    return {};
}

}  // namespace bc
