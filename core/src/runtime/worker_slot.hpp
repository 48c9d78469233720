#pragma once
// The server's hold on the Python worker: the child process it started last
// (none at first), the port it listens on and the secret it was started with.
//
//   none --start--> starting --/health answered--> running
//                      |  \--240 probes unanswered--> unconfirmed (treated as running)
//                      \------process ended------> ended --next start--> starting
//   any state --stop_worker--> none
//
// Two locks. `mutex` is the slot's lock of every user: a start, a stop and
// the read of the port and secret happen under it, so starts are serialised
// and a stop waits for a start in progress; it may be held for the whole
// start-up (about two minutes at most). `child_mutex` guards `child` alone and
// is held only for a look or a swap, never across a wait, so a quick look at
// the worker (the state route) never waits for a start. No request to the
// worker is ever sent with either held.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/async.hpp"
#include "platform/child_process.hpp"

namespace bc {

struct WorkerSlot {
    AsyncMutex mutex;
    std::mutex child_mutex;
    // Under `child_mutex`; replaced or taken out only with `mutex` held as well.
    std::optional<platform::Child> child;
    std::uint16_t port = 0;  // the server's port + 1, never changed
    // Under `mutex`, new at each start: the socket the running worker serves
    // on (`port`, or a free one when another program holds that) and its secret.
    std::uint16_t listening = 0;
    std::string secret;
    // Set when the server stops: no new start, and a start in progress gives up.
    std::atomic<bool> closing{false};
};

using WorkerSlotPtr = std::shared_ptr<WorkerSlot>;

}  // namespace bc
