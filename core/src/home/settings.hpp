#pragma once
// settings.json, the owner token and the access keys. Nothing is cached: every
// call reads the file again, so changes by another process show at once.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.hpp"
#include "platform/platform.hpp"
#include "result.hpp"

namespace bc {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kDefaultPort = 7542;

// Writes under a sibling name (extension replaced by "tmp" and the process id)
// and renames it over the target. Writers of one target in this process take
// turns, so they never share the temporary file.
Status write_file_atomic(const fs::path& target, std::string_view bytes,
                         platform::Access access = platform::Access::Normal);

// The settings object; an empty object for anything unreadable.
Json load_settings(const fs::path& home);
Status save_settings(const fs::path& home, const Json& settings);

std::uint16_t settings_port(const fs::path& home);
// The port rule on a settings value, for callers that already hold one.
std::uint16_t port_from_settings(const Json& settings);

// The stored token when it is at least 32 bytes once trimmed, else a new one.
std::string owner_token(const fs::path& home);

// The owner's own name on jobs and files; a key may not take it.
inline constexpr std::string_view kOwnerName = "owner";

bool valid_key_name(std::string_view name);
Result<std::string> create_access_key(const fs::path& home, std::string_view name);
Status remove_access_key(const fs::path& home, std::string_view name);
std::vector<Json> list_access_keys(const fs::path& home);

}  // namespace bc
