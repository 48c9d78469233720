/*
 * Tasks queue in a Core shared by the pool and its threads. submit pushes a task, wakes an idle
 * thread, and starts a new thread while idle threads are fewer than queued tasks and the limit
 * allows. Each thread runs tasks from the front until the queue is empty, then waits up to linger
 * for more. On timeout, stop or a pending join, a thread that is still listed moves its own
 * std::thread into finished, because a thread cannot join itself; a later submit or join, or the
 * destructor, joins it. The destructor drops unstarted tasks and joins the rest.
 */
#include "blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bc {

struct BlockingPool::Core {
    // A limit of zero is raised to one, so submit can always start a thread.
    Core(std::size_t max, std::chrono::milliseconds linger) : max_threads(max < 1 ? 1 : max), linger(linger) {}

    const std::size_t max_threads;
    const std::chrono::milliseconds linger;

    std::mutex mutex;
    std::condition_variable work;   // a task came, or the pool is ending
    std::condition_variable ended;  // a thread ended
    std::deque<std::unique_ptr<Task>> queue;
    std::unordered_map<std::thread::id, std::thread> threads;
    std::vector<std::thread> finished;  // ended, still to be joined
    std::size_t idle = 0;
    // The number of join calls waiting; while it is nonzero, threads end as soon as the queue is
    // empty instead of lingering.
    std::size_t joiners = 0;
    bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds linger)
    : core_(std::make_shared<Core>(max_threads, linger)) {}

BlockingPool::~BlockingPool() {
    std::deque<std::unique_ptr<Task>> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
        // Unstarted tasks are moved out under the lock and destroyed only after unlocking, since
        // their destructors may call submit, which takes the same mutex.
        dropped.swap(core_->queue);
        for (auto& [id, thread] : core_->threads) threads.push_back(std::move(thread));
        core_->threads.clear();
        for (auto& thread : core_->finished) threads.push_back(std::move(thread));
        core_->finished.clear();
    }
    core_->work.notify_all();
    dropped.clear();
    for (auto& thread : threads) {
        // The last owner may let go of the pool from inside one of its tasks.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
    shutdown();
}

void BlockingPool::join() {
    std::unique_lock lock(core_->mutex);
    ++core_->joiners;
    core_->work.notify_all();
    // Threads remove themselves from threads as they end, so an empty map and queue mean every
    // task has run; the finished ones are joined after unlocking.
    core_->ended.wait(lock, [this] { return core_->threads.empty() && core_->queue.empty(); });
    --core_->joiners;
    std::vector<std::thread> finished;
    finished.swap(core_->finished);
    lock.unlock();
    for (auto& thread : finished) thread.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->threads.size();
}

void BlockingPool::submit(std::unique_ptr<Task> task) {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(core_->mutex);
        // When stopping, the task is dropped below, outside the lock: its
        // destructor may give the pool work.
        if (!core_->stopping) {
            core_->queue.push_back(std::move(task));
            if (core_->idle > 0) core_->work.notify_one();
            // A thread more when the idle ones cannot take all that waits.
            if (core_->idle < core_->queue.size() && core_->threads.size() < core_->max_threads) {
                try {
                    std::thread thread(thread_main, core_);
                    const auto id = thread.get_id();
                    core_->threads.emplace(id, std::move(thread));
                } catch (const std::system_error&) {
                    // A thread already running takes the task later; with none, nobody would.
                    if (core_->threads.empty()) {
                        task = std::move(core_->queue.back());
                        core_->queue.pop_back();
                        throw;
                    }
                }
            }
            finished.swap(core_->finished);
        }
    }
    task.reset();
    for (auto& thread : finished) thread.join();
}

void BlockingPool::thread_main(std::shared_ptr<Core> core) {
    std::unique_lock lock(core->mutex);
    for (;;) {
        if (core->stopping) break;
        if (!core->queue.empty()) {
            std::unique_ptr<Task> task = std::move(core->queue.front());
            core->queue.pop_front();
            lock.unlock();
            task->run();
            task.reset();
            lock.lock();
            continue;
        }
        if (core->joiners > 0) break;
        ++core->idle;
        // The predicate makes the wait return false only when linger passes with nothing to do; a
        // task, a stop or a join wakes it early.
        const bool woken = core->work.wait_for(lock, core->linger, [&] {
            return !core->queue.empty() || core->stopping || core->joiners > 0;
        });
        --core->idle;
        if (!woken) break;  // idle for the whole linger
    }
    if (auto self = core->threads.find(std::this_thread::get_id()); self != core->threads.end()) {
        core->finished.push_back(std::move(self->second));
        core->threads.erase(self);
    }
    core->ended.notify_all();
}

}  // namespace bc
