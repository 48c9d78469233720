#pragma once
// The model report: every catalog model with whether and when it is
// installed, its size and whether jobs of its role use it.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "json_text.hpp"
#include "models/choice.hpp"

namespace bc {

// A list with one object per catalog entry that is an object, in catalog
// order: the entry's members plus `installed`, `bytes`, `revision` and
// `installedAt` (only when installed) and `active`.
using ModelReport = Json;

ModelReport model_states(const std::filesystem::path& home);
// The same from one look at the home, moving the catalog's entries into the
// report: the snapshot is left with an empty catalog and no choices.
ModelReport model_states(ModelSnapshot&& snapshot);

// A size member: a whole number of 0 or more written without fraction or
// exponent, else nothing.
std::optional<std::uint64_t> size_value(const Json* value);
// Sizes add up to the largest number rather than wrap.
std::uint64_t add_sizes(std::uint64_t a, std::uint64_t b);

}  // namespace bc
