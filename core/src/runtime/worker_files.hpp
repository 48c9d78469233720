#pragma once
// The Python worker's four files travel inside the executable and are written
// into the runtime folder whenever the copy there differs.

#include <array>
#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace bc {

struct CarriedFile {
    std::string_view name;
    std::string_view text;
};

// worker.py, motion.py, scene.py, requirements.txt, in that order.
const std::array<CarriedFile, 4>& worker_files();

// Leaves a file alone when its bytes already match; stops at the first failed write.
Status write_worker_files(const std::filesystem::path& home);

}  // namespace bc
