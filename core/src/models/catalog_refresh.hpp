#pragma once
// Keeps `catalog.json` fresh from the maker's site. An attempt that fails
// leaves the last good list in place, so the site's models stay offered.

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "result.hpp"

namespace bc {

// A catalog is a few dozen small entries; a body past this is not one.
inline constexpr std::size_t kMaxCatalogBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kCatalogRefreshPeriod{21600};

// One attempt: GET the site's "/api/catalog" and write the list pretty to
// `catalog.json`, or keep the file as it is. Logs either way; blocks.
Status refresh_catalog(const std::filesystem::path& home);

}  // namespace bc
