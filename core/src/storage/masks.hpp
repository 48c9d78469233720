#pragma once
// Selection masks, stored once each beside the uploads under a name made
// from their text ("<32 hex digits of the SHA-256>.mask"), so that job
// records carry the name and not the mask, which may be megabytes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bc {

// The form `store_mask` gives; nothing else names a stored mask.
bool is_mask_name(std::string_view text);

// Stores the mask text (once) and answers its name.
Result<std::string> store_mask(const std::filesystem::path& home, std::string_view text);

// The text of a stored mask; nothing when the name is not one or the file is gone.
std::optional<std::string> read_mask(const std::filesystem::path& home, std::string_view name);

}  // namespace bc
