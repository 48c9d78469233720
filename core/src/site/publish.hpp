#pragma once
// Publishing a picture or movie of the outputs folder on the maker's site,
// and keeping the address it gives in the account's `published` record.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bc {

inline constexpr std::uint64_t kPublishLimit = 95'000'000;

// Uploads `file` (a path under the outputs folder, as the library names it)
// with its title and records the public address; gives that address.
// Blocks for up to the upload's 600 s: servers run it on their blocking pool.
Result<std::string> publish_file(const std::filesystem::path& home, std::string_view file, std::string_view title);

}  // namespace bc
