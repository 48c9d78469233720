#pragma once
// runtime/ - the worker's Python runtime and process. setup.*: setup_runtime
// finds a Python 3.10+, makes runtime/venv, installs PyTorch and the pinned
// requirements, runs the import check and writes the ready marker last; every
// command goes through run_with_lines (run_lines.*), which stops a command that
// prints nothing and moves no byte for stall_limit(); a failed step's error
// starts with a one-line summary of the likely cause (setup_failure.*). worker_files.*: the worker
// files carried in the executable, written out. worker_slot.hpp and this file:
// the WorkerSlot holds the child, its port and the secret of the current start
// under two locks (`mutex` for a whole start or stop, `child_mutex` only for a
// look, so the state never waits for a start); ensure_worker opens the
// worker's listening socket itself and hands it to the venv's python with a
// fresh secret, so no other program can stand in for the worker.
//
// Starting, calling and stopping the Python worker process.
//
// A user that sends a request: lock the slot, ensure_worker, read
// worker_endpoint, release, then worker_request (ready_worker does the first
// four). A user that stops it: lock, stop_worker, release (lock_and_stop_worker).
// The slot's lock comes before any other lock taken while it is held.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "blocking_pool.hpp"
#include "json_text.hpp"
#include "result.hpp"
#include "runtime/worker_slot.hpp"

namespace bc {

// The worker protocol's shared secret: set in the worker's environment at
// start, sent back on every request.
inline constexpr std::string_view kWorkerSecretEnv = "BRINDLECAST_WORKER_SECRET";
inline constexpr std::string_view kWorkerSecretHeader = "x-bc-worker";

inline constexpr std::string_view kRuntimeNotSetUpText =
    "the Python runtime is not set up yet: Models -> Set up the runtime (or `brindlecast setup`)";

inline constexpr std::string_view kServerStoppingText = "the server is stopping";

// The time each caller gives its request.
inline constexpr std::chrono::seconds kWorkerRenderTimeout{21'600};
inline constexpr std::chrono::seconds kWorkerPollTimeout{5};  // "/progress" and "/cancel"
inline constexpr std::chrono::seconds kWorkerSegmentTimeout{300};
inline constexpr std::chrono::seconds kWorkerAnalyzeTimeout{900};
inline constexpr std::chrono::seconds kWorkerExtendTimeout{900};
inline constexpr std::chrono::seconds kWorkerPlateTimeout{120};
inline constexpr std::chrono::seconds kWorkerDirectTimeout{1'800};

// How a start waits for the worker's first answer to "/health".
struct WorkerProbes {
    int count = 240;
    std::chrono::milliseconds pause{500};    // before each probe
    std::chrono::milliseconds timeout{2000};  // of one probe
};

// Where a request reaches the running worker.
struct WorkerEndpoint {
    std::uint16_t port = 0;
    std::string secret;
};

// With `slot.mutex` held by the caller. Success: the worker runs and has
// answered "/health", unless an earlier start gave up waiting for it. Starts
// the worker with the caller's executor; blocking probes run on `pool`.
boost::asio::awaitable<Status> ensure_worker(WorkerSlot& slot, std::filesystem::path home,
                                             BlockingPool& pool, WorkerProbes probes = {});

// With `slot.mutex` held by the caller. Afterwards the slot holds no child and
// the process it held has ended (unless it could not be killed).
boost::asio::awaitable<void> stop_worker(WorkerSlot& slot);

// With `slot.mutex` held by the caller.
WorkerEndpoint worker_endpoint(const WorkerSlot& slot);

// Lock, ensure_worker, read the endpoint, release.
boost::asio::awaitable<Result<WorkerEndpoint>> ready_worker(WorkerSlot& slot, std::filesystem::path home,
                                                            BlockingPool& pool);

// Lock, stop_worker, release.
boost::asio::awaitable<void> lock_and_stop_worker(WorkerSlot& slot);

// Whether the slot's worker process runs; a look that never waits for a start
// in progress. Reaps a worker that has ended.
bool worker_running(WorkerSlot& slot);

// POSTs `body` to the worker's `path` ("/segment") on `pool`, the time-out
// covering the whole exchange. The reply's JSON, or an error text: not
// answering (a sentence by cause; with `log_home` the client's own words go
// to that home's log), not JSON, or the reply's `error` member (whatever the
// status).
boost::asio::awaitable<Result<Json>> worker_request(BlockingPool& pool, WorkerEndpoint endpoint,
                                                    std::string path, Json body,
                                                    std::chrono::milliseconds timeout,
                                                    const std::filesystem::path* log_home = nullptr);

}  // namespace bc
