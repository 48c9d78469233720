#include "runtime/worker_files.hpp"

namespace bc {

// Stands in until the carried worker files arrive; writes nothing.
Status write_worker_files(const std::filesystem::path&) { return {}; }

}  // namespace bc
