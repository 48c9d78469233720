#pragma once
// What the job runner uses of the server: its home, the job list, the worker
// slot and the two thread pools. The server hands out its own; tests may
// shorten the pause between progress polls.

#include <chrono>
#include <filesystem>
#include <memory>

#include "blocking_pool.hpp"
#include "jobs/job_store.hpp"
#include "runtime/worker_slot.hpp"

namespace bc {

struct JobServices {
    // How often a running render is asked for its progress (and told of a cancel).
    std::chrono::milliseconds poll_pause{1000};
    std::filesystem::path home;
    JobStorePtr jobs;
    WorkerSlotPtr worker;
    std::shared_ptr<BlockingPool> blocking;      // file work
    std::shared_ptr<BlockingPool> worker_calls;  // requests to the worker
};

}  // namespace bc
