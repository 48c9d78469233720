#pragma once
// The server's hold on the Python worker: the child process it started last
// (none at first) and the port it listens on. Every start, stop and read of
// the port happens under `mutex`; no request to the worker is sent with it held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/child_process.hpp"
#include "server/async.hpp"

namespace bc {

struct WorkerSlot {
    AsyncMutex mutex;
    // Guarded by `mutex`.
    std::optional<platform::Child> child;
    std::uint16_t port = 0;  // the server's port + 1, never changed
};

using WorkerSlotPtr = std::shared_ptr<WorkerSlot>;

}  // namespace bc
