// The pool for blocking work: threads only while there is work, up to the
// limit; tasks in the order given; an Asio execution context for post,
// co_spawn and run_blocking.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "blocking_pool.hpp"
#include "async/async.hpp"
#include "result.hpp"
#include "run_async.hpp"

namespace bc {
namespace {

using namespace std::chrono_literals;

// A gate tasks wait at until it opens.
class Gate {
public:
    // The task counts itself as waiting and wakes wait_for_waiting before it blocks, so a test can
    // see how many tasks reached the gate. It returns only after open.
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        // notify_all is needed because one condition variable serves both the blocked tasks and
        // wait_for_waiting.
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        // open_ is never cleared, so any task that reaches the gate later passes straight through.
        open_ = true;
        changed_.notify_all();
    }
    // True once `n` tasks wait, within 5 s.
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Calls check every 10 ms until it returns true. Returns false only when a check fails after limit
// has passed.
template <class F>
bool eventually(F check, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(BlockingPool, GrowsToItsLimitWithWorkAndShrinksBackWhenIdle) {
    struct Case {
        std::size_t limit;
        int tasks;
        std::size_t busy_threads;
    };
    // busy_threads is the smaller of limit and tasks. For example, with {3, 7, 3}, three tasks
    // block at the gate on three threads and the other four stay queued.
    for (const Case c : {Case{4, 2, 2}, Case{4, 4, 4}, Case{3, 7, 3}, Case{1, 3, 1}}) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", tasks " << c.tasks);
        // The 200 ms is the idle time that the last check of each case waits out, well inside
        // eventually's 5 s.
        BlockingPool pool(c.limit, 200ms);
        EXPECT_EQ(pool.thread_count(), 0u) << "a new pool holds no thread";
        Gate gate;
        std::atomic<int> ran{0};
        for (int i = 0; i < c.tasks; ++i) asio::post(pool, [&] { gate.wait(); ++ran; });
        ASSERT_TRUE(gate.wait_for_waiting(static_cast<int>(c.busy_threads)));
        // The pause gives any task beyond the limit time to reach the gate, so the count below
        // reflects the limit rather than timing.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(gate.waiting(), static_cast<int>(c.busy_threads)) << "tasks past the limit wait for a thread";
        EXPECT_EQ(pool.thread_count(), c.busy_threads);
        gate.open();
        EXPECT_TRUE(eventually([&] { return ran == c.tasks; }));
        EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << "idle threads end after the linger";
    }
}

TEST(BlockingPool, AnIdleThreadTakesTheNextTaskInsteadOfANewThread) {
    // With a 5 s linger, a thread stays alive between tasks, so each new task should find an idle
    // thread.
    BlockingPool pool(8, 5s);
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> done{false};
        asio::post(pool, [&] { done = true; });
        ASSERT_TRUE(eventually([&] { return done.load(); }));
        // The pause lets the thread get back to waiting before the next post.
        std::this_thread::sleep_for(10ms);
    }
    // One thread, or two when a task came just before the first was back to waiting.
    EXPECT_LE(pool.thread_count(), 2u);
}

TEST(BlockingPool, WithALimitOfOneTasksRunOneAtATimeInTheOrderGiven) {
    // The 20 ms linger is shorter than the 60 ms pauses, so the thread ends at each pause. A new
    // one starts for the next task, which checks the order across replaced threads.
    BlockingPool pool(1, 20ms);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0}, most{0};
    for (int i = 0; i < 50; ++i) {
        asio::post(pool, [&, i] {
            // ++inside gives the new count, so most goes above 1 only if two tasks overlap.
            most = std::max(most.load(), ++inside);
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            --inside;
        });
        // Now and then the thread has ended before the next task comes.
        if (i % 10 == 9) std::this_thread::sleep_for(60ms);
    }
    // join returns after all 50 tasks have run, so order is complete before it is read.
    pool.join();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(most, 1);
}

TEST(BlockingPool, RunBlockingGivesTheValueOrTheExceptionOnTheCallersExecutor) {
    BlockingPool pool(2);
    auto task = [&]() -> asio::awaitable<void> {
        auto value = [] { return std::this_thread::get_id(); };
        const auto caller = std::this_thread::get_id();
        // The closure reports its own thread, which must differ from the caller's. The line after
        // this checks that the caller is back on its own thread.
        EXPECT_NE(co_await run_blocking(pool, value), caller);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        auto failing = []() -> int { throw std::runtime_error("no disk"); };
        try {
            (void)co_await run_blocking(pool, failing);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no disk");
        }
        EXPECT_EQ(std::this_thread::get_id(), caller);
        auto result = []() -> Result<int> { return fail("refused"); };
        // A failed Result is an ordinary value, not an exception, so it comes back in r.
        Result<int> r = co_await run_blocking(pool, result);
        EXPECT_EQ(r.error(), "refused");
    };
    testing::run_async(task());
}

TEST(BlockingPool, JoinWaitsForTasksAndTheTasksTheyGive) {
    // Each of the four tasks posts one more task from inside the pool, giving 8 runs. join must
    // also wait for tasks given after it began.
    BlockingPool pool(2, 10s);
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) {
        asio::post(pool, [&] {
            std::this_thread::sleep_for(20ms);
            asio::post(pool, [&] { ++ran; });
            ++ran;
        });
    }
    pool.join();
    EXPECT_EQ(ran, 8);
    // With a 10 s linger, idle threads would otherwise remain; join ends them at once.
    EXPECT_EQ(pool.thread_count(), 0u) << "join ends the threads, whatever the linger";
    // The pool takes work again afterwards.
    std::atomic<bool> again{false};
    // join leaves the pool usable: this task runs, and the second join waits for it.
    asio::post(pool, [&] { again = true; });
    pool.join();
    EXPECT_TRUE(again);
}

TEST(BlockingPool, DroppingThePoolWaitsForRunningTasksAndDropsTheRest) {
    Gate gate;
    std::atomic<int> ran{0};
    // dropped moves into the second task's closure, so watch expires only when that closure is
    // destroyed.
    auto dropped = std::make_shared<int>(0);
    std::weak_ptr<int> watch = dropped;
    std::thread dropper;
    {
        // With a limit of 1, the first task holds the only thread at the gate and the second stays
        // queued.
        auto pool = std::make_unique<BlockingPool>(1);
        asio::post(*pool, [&] {
            gate.wait();
            ++ran;
        });
        asio::post(*pool, [&, keep = std::move(dropped)] { ++ran; });
        ASSERT_TRUE(gate.wait_for_waiting(1));
        // The running task finishes while the pool is being dropped.
        dropper = std::thread([&] {
            // The 100 ms lets the block end and the pool's destructor begin waiting before the
            // gate opens.
            std::this_thread::sleep_for(100ms);
            gate.open();
        });
    }
    // A joinable std::thread must be joined before it is destroyed. This also keeps gate alive
    // until dropper is done with it.
    dropper.join();
    // The destructor waited for the gated task but did not run the queued one.
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(watch.expired()) << "the task never started was destroyed";
}

TEST(BlockingPool, ATaskMayDropTheLastReferenceToItsPool) {
    // The pool's only owner moves into the task, so the pool is destroyed from inside its own
    // worker thread.
    auto pool = std::make_shared<BlockingPool>(2);
    std::atomic<bool> done{false};
    BlockingPool& ref = *pool;
    // mutable is needed to call reset on the captured shared_ptr.
    asio::post(ref, [&done, owner = std::move(pool)]() mutable {
        owner.reset();
        done = true;
    });
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    std::this_thread::sleep_for(50ms);  // the thread ends on its own, without a crash
}

}  // namespace
}  // namespace bc
