#pragma once
// What the job runner uses of the server: its home, the job list, the worker
// slot and the two thread pools. The server hands out its own.

#include <filesystem>
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "jobs/job_store.hpp"
#include "runtime/worker_slot.hpp"

namespace bc {

struct JobServices {
    std::filesystem::path home;
    JobStorePtr jobs;
    WorkerSlotPtr worker;
    std::shared_ptr<boost::asio::thread_pool> blocking;      // file work
    std::shared_ptr<boost::asio::thread_pool> worker_calls;  // requests to the worker
};

}  // namespace bc
