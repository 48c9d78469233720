#pragma once
// Moving the models folder, model by model: a rename where the volume allows
// it, else a copy through ".<name>.moving" in the target and a rename. The
// settings name the new folder only once everything is there, so a move
// that stops can simply be run again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "progress.hpp"
#include "result.hpp"

namespace bc {

inline constexpr std::string_view kModelsMarker = ".brindlecast-models";

// True when both paths lie on one volume (compared by device).
bool same_drive(const std::filesystem::path& a, const std::filesystem::path& b);

// Refuses a target that is no full path, is the current folder under any
// name, lies inside it, is a file or holds other files; then makes it and
// writes the marker. Gives the target as a path.
Result<std::filesystem::path> check_models_target(const std::filesystem::path& home, std::string_view target);

// Blocking; reports (bytes done, bytes in all, model) as it goes. On success
// the settings' modelsDir names the target (or is gone for the default folder).
Status move_models_dir(const std::filesystem::path& home, std::string_view target, const ProgressCallback& progress);

// Copies the tree under `source` into `destination` in 8 MiB pieces, adding
// every byte to `done`. Links are copied as links, never followed.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination, std::uint64_t& done,
                 std::uint64_t total, const ProgressCallback& progress);

}  // namespace bc
