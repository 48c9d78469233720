#pragma once
// What the state shows in API mode: the GPU server's own jobs, worker and
// abilities, or why it gave no usable answer. A hosted GPU server that moved
// is followed to its new address.

#include <filesystem>

#include "json_text.hpp"
#include "remote/mode.hpp"

namespace bc {

// The members that replace this computer's: on an answer `jobs`, the four
// can flags and `worker` copied from it and `apiOk` true; else the can flags
// false, `jobs` [], `apiOk` false and `apiError`. Blocks for up to 4 s, plus
// the site's 20 s at most once in 30 s for the whole process.
Json gpu_server_members(const std::filesystem::path& home, const GpuServerAddress& gpu);

}  // namespace bc
