#include "cli/key_command.hpp"

#include <iostream>

#include <fmt/format.h>

#include "home/settings.hpp"

namespace bc {

Status run_key_command(const std::filesystem::path& home, const cli::KeyCommand& command) {
    if (auto* n = std::get_if<cli::KeyNew>(&command)) {
        auto key = create_access_key(home, n->name);
        if (!key) return fail(key.error());
        std::cout << fmt::format("{}: {}\n", n->name, *key);
        return {};
    }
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
