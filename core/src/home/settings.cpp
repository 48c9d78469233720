#include "home/settings.hpp"

#include <array>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "home/home.hpp"
#include "text_rules.hpp"
#include "home/settings_edit.hpp"

namespace bc {

namespace {

std::mutex& target_lock(const fs::path& target) {
    // A fixed set of locks picked by the path: enough to keep writers of one
    // file apart without a table that grows.
    static std::array<std::mutex, 64> locks;
    return locks[std::hash<std::string>{}(target.lexically_normal().string()) % locks.size()];
}

std::vector<Json> keys_without(const Json& settings, std::string_view name) {
    std::vector<Json> kept;
    const Json* keys = json_member(settings, "keys");
    if (!keys || !keys->is_array()) return kept;
    for (const Json& k : *keys) {
        const std::string* n = json_string(k, "name");
        if (n && *n == name) continue;
        kept.push_back(k);
    }
    return kept;
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view bytes, platform::Access access) {
    fs::path tmp = target;
    tmp.replace_extension(fmt::format("tmp{}", platform::process_id()));
    std::lock_guard lock(target_lock(target));
    if (Status w = platform::write_new_file(tmp, bytes, access); !w) return w;
    return platform::replace_file(tmp, target);
}

Json load_settings(const fs::path& home) {
    auto text = read_text_file(HomeLayout{home}.settings());
    if (!text) return Json::object();
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(parsed).value();
}

Status save_settings(const fs::path& home, const Json& settings) {
    return write_file_atomic(HomeLayout{home}.settings(), pretty_json(settings), platform::Access::Private);
}

std::uint16_t port_from_settings(const Json& settings) {
    const Json* port = json_member(settings, "port");
    // Only a whole number written without fraction or exponent counts; nlohmann
    // reads such a number as an integer type and everything else as a float.
    if (std::optional<std::uint64_t> number = json_whole_number(port)) return static_cast<std::uint16_t>(*number & 0xFFFF);
    return kDefaultPort;
}

std::uint16_t settings_port(const fs::path& home) { return port_from_settings(load_settings(home)); }

std::string owner_token(const fs::path& home) {
    const fs::path path = HomeLayout{home}.token();
    if (auto text = read_text_file(path); text && valid_utf8(*text)) {
        std::string_view t = trim_ascii_space(*text);
        if (t.size() >= 32) return std::string(t);
    }
    std::string token = random_hex(32);
    (void)write_file_atomic(path, token, platform::Access::Private);
    return token;
}

bool valid_key_name(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<std::string> create_access_key(const fs::path& home, std::string_view name) {
    if (!valid_key_name(name)) return fail("a key name is 1-40 letters, digits, - or _");
    // Jobs and files of the owner carry this name, so a key of that name would see them.
    if (name == kOwnerName) return fail("the name owner is kept for this computer's owner; choose another");
    std::string key = "bc-" + random_hex(16);
    Status saved = edit_settings(home, [&](Json& settings) -> Status {
        std::vector<Json> keys = keys_without(settings, name);
        keys.push_back(Json{{"name", std::string(name)}, {"key", key}, {"created", utc_timestamp()}});
        settings["keys"] = keys;
        return {};
    });
    if (!saved) return fail(saved.error());
    return key;
}

Status remove_access_key(const fs::path& home, std::string_view name) {
    return edit_settings(home, [&](Json& settings) -> Status {
        settings["keys"] = keys_without(settings, name);
        return {};
    });
}

std::vector<Json> list_access_keys(const fs::path& home) {
    Json settings = load_settings(home);
    const Json* keys = json_member(settings, "keys");
    if (!keys || !keys->is_array()) return {};
    return keys->get<std::vector<Json>>();
}

}  // namespace bc
