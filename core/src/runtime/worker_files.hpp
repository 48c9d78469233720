#pragma once
// The Python worker's files travel inside the executable and are written into
// the runtime folder whenever the copy there differs: worker.py, which the
// server starts, the package beside it (brindlecast_worker/) and the pinned
// requirements. The list is made from core/CMakeLists.txt.

#include <filesystem>
#include <span>
#include <string_view>

#include "result.hpp"

namespace bc {

struct CarriedFile {
    std::string_view name;  // relative to the runtime folder, with '/' between folders
    std::string_view text;
};

// worker.py first, requirements.txt last, the package's modules between.
std::span<const CarriedFile> worker_files();

// Leaves a file alone when its bytes already match; stops at the first failed write.
// Python files in the runtime folder or the package that the list does not name
// (those of an older worker) are removed, so that no old module is found by name.
Status write_worker_files(const std::filesystem::path& home);

}  // namespace bc
