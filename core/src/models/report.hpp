#pragma once
// The model report: every catalog model with whether and when it is
// installed, its size and whether jobs of its role use it.

#include <filesystem>

#include "json_text.hpp"

namespace bc {

// A list with one object per catalog entry that is an object, in catalog
// order: the entry's members plus `installed`, `bytes`, `revision` and
// `installedAt` (only when installed) and `active`.
using ModelReport = Json;

ModelReport model_states(const std::filesystem::path& home);

}  // namespace bc
