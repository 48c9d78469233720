#pragma once
// The masks of a job's params: `mask` and `parent_mask` of a move or
// stretch, and of each scene object. Params keep only their names
// (storage/masks.hpp); the worker is sent the masks themselves.

#include <filesystem>

#include "jobs/job_params.hpp"
#include "result.hpp"

namespace bc {

// Stores every mask given inline and puts its name in its place. Names stay,
// and so does an empty text (no mask). `changed` tells whether any was stored.
Status store_job_masks(const std::filesystem::path& home, JobParams& params, bool* changed = nullptr);

// Every mask name replaced by its mask, for the worker's request; a mask
// given inline (a job saved by an older build) passes as it is.
Status load_job_masks(const std::filesystem::path& home, JobParams& params);

}  // namespace bc
