#pragma once
// What the program keeps on disk and how much room is left.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "json_text.hpp"

namespace bc {

// The logical bytes of a file, or of a folder and everything under it.
// Links count 0 and are never entered; what cannot be read counts 0. Walks
// with a stack of its own, so no tree is too deep.
std::uint64_t folder_size(const std::filesystem::path& path);

// {cache, free, home, models: [{active, bytes, id, name, role}], outputs,
// partial, runtime, uploads}. Blocking; never fails.
using SpaceReport = Json;
SpaceReport space_report(const std::filesystem::path& home);

// What cleaning "partial" removes: the dot entries of the models folder
// (staging of installs and copies of moves) and the copies a stopped move
// left in the folder it was going to.
std::vector<std::filesystem::path> partial_leftovers(const std::filesystem::path& home);

}  // namespace bc
