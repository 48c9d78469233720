/*
 * Reads and changes settings.json and keeps the owner token and the access keys. Every read goes
 * through settings_from, which turns a missing file into the empty object and anything but an
 * object into an error; load_settings logs such an error and swaps in the empty object. Every
 * change goes through update_settings_with, which takes this process's mutex and then the file
 * lock beside settings.json before it reads, so each read-change-write is whole. owner_token takes
 * the same two locks in the same order.
 */
#include "home/settings.hpp"

#include <mutex>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "platform/platform.hpp"
#include "text_rules.hpp"

namespace bc {

namespace {

// Copies every entry of the "keys" array except those named `name`; entries without a string name
// are kept. A missing or non-array "keys" gives an empty list, so the caller's assignment turns it
// into an array.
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

// Beside settings.json, so that every process of the program finds the same one.
fs::path settings_lock_path(const fs::path& home) { return home / "settings.json.lock"; }

// Threads of this process take turns before the file lock, which then only
// has other processes to keep out.
std::mutex& settings_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Only the last error text is remembered, so one damage repeated is logged once, but errors that
// alternate (A, B, A) are each logged again. The mutex guards only `last`; the log line is written
// outside it.
void report_damage(const fs::path& home, const std::string& error) {
    static std::mutex mutex;
    static std::string last;
    {
        std::lock_guard lock(mutex);
        if (last == error) return;
        last = error;
    }
    log_line(home, fmt::format("settings: {}; until then the defaults apply", error));
}

}  // namespace

namespace {

Result<Json> settings_from(const fs::path& path, const Result<std::optional<std::string>>& text) {
    Result<std::optional<Json>> file = parse_store_text(path, text);
    if (!file) return fail(file.error());
    if (!*file) return Json::object();
    // A file holding, for example, [1,2] parses but is refused here as damaged.
    if (!(*file)->is_object()) return fail(damaged_file_text(path, "it holds no settings object"));
    return std::move(**file);
}

}  // namespace

Result<Json> read_settings(const fs::path& home) {
    const fs::path path = HomeLayout{home}.settings();
    return settings_from(path, read_store_text(path));
}

Json load_settings_from(const fs::path& home, const Result<std::optional<std::string>>& text) {
    Result<Json> settings = settings_from(HomeLayout{home}.settings(), text);
    if (settings) return std::move(settings).value();
    report_damage(home, settings.error());
    return Json::object();
}

Json load_settings(const fs::path& home) { return load_settings_from(home, read_store_text(HomeLayout{home}.settings())); }

Status update_settings_with(const fs::path& home, const std::function<Status(Json&)>& change) {
    std::lock_guard in_process(settings_mutex());
    // The file lock lives until the function returns, so it still covers the write below.
    Result<platform::FileLock> lock = platform::FileLock::acquire(settings_lock_path(home));
    if (!lock) return fail(fmt::format("the settings cannot be locked: {}", lock.error()));
    Result<Json> settings = read_settings(home);
    // A damaged file stops the change here, so it is never written over with defaults.
    if (!settings) return fail(settings.error());
    if (Status changed = change(*settings); !changed) return changed;
    return write_file_atomic(HomeLayout{home}.settings(), pretty_json(*settings), platform::Access::Private);
}

std::uint16_t port_from_settings(const Json& settings) {
    const Json* port = json_member(settings, "port");
    // Only a whole number written without fraction or exponent counts; nlohmann
    // reads such a number as an integer type and everything else as a float.
    if (std::optional<std::uint64_t> number = json_whole_number(port)) return static_cast<std::uint16_t>(*number & 0xFFFF);
    return kDefaultPort;
}

std::uint16_t settings_port(const fs::path& home) { return port_from_settings(load_settings(home)); }

namespace {

std::optional<std::string> stored_token(const fs::path& path) {
    if (auto text = read_text_file(path); text && valid_utf8(*text)) {
        std::string_view t = trim_ascii_space(*text);
        // A stored text shorter than 32 bytes after trimming counts as no token, and a new one
        // replaces it.
        if (t.size() >= 32) return std::string(t);
    }
    return std::nullopt;
}

}  // namespace

std::string owner_token(const fs::path& home) {
    const fs::path path = HomeLayout{home}.token();
    if (auto token = stored_token(path)) return *token;
    // Under the settings lock, so that a server and a command starting together agree on one token.
    std::lock_guard in_process(settings_mutex());
    Result<platform::FileLock> lock = platform::FileLock::acquire(settings_lock_path(home));
    // Checked again under the locks, since another thread or process may have written the token
    // while this one waited.
    if (auto token = stored_token(path)) return *token;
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
    // Jobs and files of the owner carry this name, so a key of that name would look like the owner's.
    if (name == kOwnerName) return fail("the name owner is kept for this computer's owner; choose another");
    std::string key = "bc-" + random_hex(16);
    Status saved = update_settings(home, [&](Json& settings) {
        // An existing key of the same name is dropped and the new one appended, so each name
        // appears once and making a key again replaces the old key.
        std::vector<Json> keys = keys_without(settings, name);
        keys.push_back(Json{{"name", std::string(name)}, {"key", key}, {"created", utc_timestamp()}});
        settings["keys"] = std::move(keys);
    });
    if (!saved) return fail(saved.error());
    return key;
}

Status remove_access_key(const fs::path& home, std::string_view name) {
    // Removing a name that is not present still rewrites the file, with "keys" as an array.
    return update_settings(home, [&](Json& settings) { settings["keys"] = keys_without(settings, name); });
}

std::vector<Json> list_access_keys(const fs::path& home) {
    Json settings = load_settings(home);
    const Json* keys = json_member(settings, "keys");
    if (!keys || !keys->is_array()) return {};
    // The entries come back as stored, the key texts included.
    return keys->get<std::vector<Json>>();
}

}  // namespace bc
