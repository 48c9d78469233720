#pragma once
// What every handler, layer and the shutdown wait share. Built once by the
// server after it has bound its port, shared by reference counting, never
// replaced; only members with their own lock or atomics change.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "async/async.hpp"
#include "blocking_pool.hpp"
#include "jobs/job_services.hpp"
#include "jobs/job_store.hpp"
#include "models/install.hpp"
#include "runtime/worker_slot.hpp"
#include "server/state_files.hpp"
#include "server/tasks.hpp"
#include "tunnel/link.hpp"

namespace bc {

struct AppState {
    std::filesystem::path home;
    std::string token;  // the owner token read at start
    std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
    TaskListPtr tasks = std::make_shared<TaskList>();
    JobStorePtr jobs = std::make_shared<JobStore>();
    WorkerSlotPtr worker = std::make_shared<WorkerSlot>();
    // Where model installs come from: always the real mirror and hub in the
    // program; only in-process tests point it at stand-ins.
    ModelSources sources;
    std::shared_ptr<LinkSlot> link = std::make_shared<LinkSlot>();
    TunnelOptions tunnel;  // the program's own values; tests point them at stand-ins
    // The pools below hold threads only while they have work (BlockingPool);
    // their sizes are limits.
    // Where slow file and network work runs, off the I/O threads.
    std::shared_ptr<BlockingPool> blocking =
        std::make_shared<BlockingPool>(std::max(4u, std::thread::hardware_concurrency()));
    // Requests to the Python worker hold a thread for their whole length (a
    // render for hours), so they get threads of their own and never starve
    // the state route's file work.
    std::shared_ptr<BlockingPool> worker_calls = std::make_shared<BlockingPool>(16);
    // The tool routes' worker requests, apart from the job runner's polls.
    // Selection and plates run beside a render; analyses, extends and plans
    // wait in the worker for it to end. Each kind has its own pool, so a
    // flood of the waiting kind never holds up a click.
    std::shared_ptr<BlockingPool> tool_calls = std::make_shared<BlockingPool>(16);
    std::shared_ptr<BlockingPool> render_bound_calls = std::make_shared<BlockingPool>(16);
    // Requests to the GPU server in API mode: a forwarded movie holds its
    // thread while it streams, and the state's probe must not wait behind them.
    std::shared_ptr<BlockingPool> gpu_calls = std::make_shared<BlockingPool>(32);
    std::shared_ptr<StateFilesCache> state_files = std::make_shared<StateFilesCache>();
    Notifier shutdown;  // woken by the stop and restart routes
    std::uint16_t port = 0;
    // A ServeExit (Stopped or Restart); written before `shutdown` is woken.
    std::atomic<std::uint8_t> exit_code{0};
    // An NVIDIA GPU on this computer as the runtime's set-up sees one, so the
    // page says whether final movies can be made here; probed once at start.
    enum class Gpu : std::uint8_t { Unknown, Absent, Present };
    std::atomic<Gpu> gpu{Gpu::Unknown};
};

// The server's own parts the job runner uses.
inline JobServices job_services(const AppState& state) {
    JobServices services;
    services.home = state.home;
    services.jobs = state.jobs;
    services.worker = state.worker;
    services.blocking = state.blocking;
    services.worker_calls = state.worker_calls;
    return services;
}

}  // namespace bc
