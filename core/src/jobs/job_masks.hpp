#pragma once
// The masks of a job's params: `mask` and `parent_mask` of a move or
// stretch, and of each scene object. Params keep only their names
// (storage/masks.hpp); the worker is sent the masks themselves.

#include <filesystem>

#include "json_text.hpp"
#include "result.hpp"

namespace bc {

// Stores every mask given inline and puts its name in its place. Names stay,
// and so does an empty text (no mask). `changed` tells whether any was stored.
Result<Json> store_job_masks(const std::filesystem::path& home, Json params, bool* changed = nullptr);

// The render request with every mask name replaced by its mask; a mask given
// inline (a job saved by an older build) passes as it is.
Result<Json> load_job_masks(const std::filesystem::path& home, Json body);

}  // namespace bc
