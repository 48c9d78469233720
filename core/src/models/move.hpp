#pragma once
// Moving the models folder, model by model: a rename where the volume allows
// it, else a copy through ".<name>.moving" in the target and a rename. The
// target is written into the settings (modelsMoveTo) before anything moves
// and becomes modelsDir once everything is there; a move that stopped is
// finished by running it again to the same folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json_text.hpp"
#include "progress.hpp"
#include "result.hpp"

namespace bc {

inline constexpr std::string_view kModelsMarker = ".brindlecast-models";

// True when both paths lie on one volume (compared by device).
bool same_drive(const std::filesystem::path& a, const std::filesystem::path& b);

// Refuses a target that holds a control character, is no full path, is not
// the folder of an unfinished move, is the current folder under any name,
// lies inside it, lies inside one of the home's working folders or the
// outputs folder (or holds one), is a file or holds other files. Makes
// nothing. Gives the target as a path.
Result<std::filesystem::path> check_models_target(const std::filesystem::path& home, std::string_view target);
Result<std::filesystem::path> check_models_target(const std::filesystem::path& home, const Json& settings,
                                                  std::string_view target);

// "a move to {target} did not finish", and what finishes it.
std::string unfinished_move_text(const std::filesystem::path& target);
std::string finish_move_text(const std::filesystem::path& target);

// Blocking; reports (bytes done, bytes in all, model) as it goes. On success
// the settings' modelsDir names the target (or is gone for the default folder).
Status move_models_dir(const std::filesystem::path& home, std::string_view target, const ProgressCallback& progress);

// Copies the tree under `source` into `destination` in 8 MiB pieces, adding
// every byte to `done`. Links are copied as links, never followed.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination, std::uint64_t& done,
                 std::uint64_t total, const ProgressCallback& progress);

}  // namespace bc
