#pragma once
// What the server's state snapshot shows of the models, for the snapshot to
// merge into its answer. Read afresh on every call, like everything here.

#include <filesystem>

#include "json_text.hpp"

namespace bc {

// For every caller: {canSelect, canFinal, canImage, canDirect}, whether a
// model is usable for "select", "video", "image" and "director".
Json model_abilities(const std::filesystem::path& home);

// For the owner: {models: the model report, missing: {runtime, models, bytes}
// (what getting ready would still fetch), modelsDir, modelsChosen,
// modelsMissing}. `runtime_ready` is the runtime's own answer.
Json owner_models_state(const std::filesystem::path& home, bool runtime_ready);

}  // namespace bc
