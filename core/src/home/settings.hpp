#pragma once
// settings.json, the owner token and the access keys. Nothing is cached: every
// call reads the file again, so changes by another process show at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "home/whole_file.hpp"
#include "home/viewer.hpp"
#include "json_text.hpp"
#include "result.hpp"

namespace bc {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kDefaultPort = 7542;

// The settings object as the file holds it: the empty object when there is
// no file; an error naming the file and where it broke when it cannot be
// read, does not parse or holds no object.
Result<Json> read_settings(const fs::path& home);

// The settings for readers: read_settings, or the empty object when the file
// is damaged (logged once for each damage this process meets).
Json load_settings(const fs::path& home);
// load_settings on settings.json's bytes as read_store_text read them.
Json load_settings_from(const fs::path& home, const Result<std::optional<std::string>>& text);

Status update_settings_with(const fs::path& home, const std::function<Status(Json&)>& change);

// The one way to change settings.json. Under the settings lock, which keeps
// out both the other threads of this process and other processes of the
// program (a file lock beside settings.json), it reads the file, lets
// `change` edit the object and saves it whole. A damaged file is never
// written over: the change is refused with read_settings's error. A `change`
// that returns an error leaves the file as it was. `change` may return
// nothing or a Status; it must not call update_settings nor wait on anything
// slow, since every writer waits for it.
//     update_settings(home, [&](Json& s) { s["mode"] = "local"; });
template <class Change>
Status update_settings(const fs::path& home, Change&& change) {
    if constexpr (std::is_void_v<std::invoke_result_t<Change&, Json&>>)
        return update_settings_with(home, [&change](Json& s) {
            change(s);
            return Status{};
        });
    else
        return update_settings_with(home, [&change](Json& s) { return Status(change(s)); });
}

std::uint16_t settings_port(const fs::path& home);
// The port rule on a settings value, for callers that already hold one.
std::uint16_t port_from_settings(const Json& settings);

// The stored token when it is at least 32 bytes once trimmed, else a new one.
std::string owner_token(const fs::path& home);


// 1-40 ASCII letters, digits, "-" or "_".
bool valid_key_name(std::string_view name);
Result<std::string> create_access_key(const fs::path& home, std::string_view name);
Status remove_access_key(const fs::path& home, std::string_view name);
std::vector<Json> list_access_keys(const fs::path& home);

}  // namespace bc
