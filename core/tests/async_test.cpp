/*
 * Checks the coroutine tools in async.hpp: Notifier, AsyncMutex and run_blocking. Each test runs
 * coroutines on an io_context, then checks counters or thread ids that the coroutines recorded.
 * Some tests poll the io_context step by step from the test thread, and others run it to
 * completion. The Notifier tests count wake-ups after each notify. The mutex test runs many
 * coroutines on four threads and records the most that were ever inside at once. The run_blocking
 * tests send closures to a thread pool and check the value, error or exception that comes back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "async/async.hpp"
#include "result.hpp"

namespace bc {
namespace {

// Notifies once and runs whatever that made ready.
void notify_and_poll(Notifier& n, asio::io_context& io) {
    n.notify();
    // restart clears the stopped state that an earlier poll may have left, so this poll runs ready
    // handlers again.
    io.restart();
    io.poll();
}

TEST(Notifier, KeepsOneWakeUpGivenWhileNobodyWaits) {
    asio::io_context io;
    Notifier n;
    n.notify();
    n.notify();  // a second one is not kept
    int woken = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            co_await n.wait();
            ++woken;
        }
    }, asio::detached);
    // The first poll starts the coroutine. The one kept wake-up lets it through one wait, and it
    // then parks on the second.
    io.poll();
    EXPECT_EQ(woken, 1);
    // From here on, each notify finds a waiter already parked and wakes it.
    notify_and_poll(n, io);
    EXPECT_EQ(woken, 2);
    notify_and_poll(n, io);
    EXPECT_EQ(woken, 3);
}

TEST(Notifier, WakesWaitersOneAtATime) {
    asio::io_context io;
    Notifier n;
    int woken = 0;
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await n.wait();
            ++woken;
        }, asio::detached);
    // This poll only starts both coroutines, so each one is parked in wait before any notify.
    io.poll();
    notify_and_poll(n, io);
    EXPECT_EQ(woken, 1);
    notify_and_poll(n, io);
    EXPECT_EQ(woken, 2);
}

TEST(AsyncMutex, OneHolderAcrossAwaits) {
    asio::io_context io;
    AsyncMutex mutex;
    // inside counts the coroutines holding the lock right now, and most keeps its highest value.
    // These are atomics because four threads run the io_context.
    std::atomic<int> inside{0}, most{0}, done{0};
    constexpr int kTasks = 200;
    for (int i = 0; i < kTasks; ++i)
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            // The guard keeps the lock until the coroutine returns, so the lock is held across the
            // post below.
            auto guard = co_await mutex.lock();
            int now = ++inside;
            most = std::max(most.load(), now);
            // Give other threads every chance to enter while this one holds it.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            --inside;
            ++done;
        }, asio::detached);
    std::vector<std::thread> threads;
    // All four threads run the same io_context, so a coroutine resumed after the post may land on
    // any of them. Each run returns once no work is left.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done, kTasks);
    EXPECT_EQ(most, 1);
}

// A closure that owns memory survives the trip to the pool and back once.
TEST(RunBlocking, OwningClosureIsDestroyedOnce) {
    asio::io_context io;
    asio::thread_pool pool(1);
    auto result = asio::co_spawn(io, [&]() -> asio::awaitable<std::size_t> {
        // With 200 characters the path's text sits on the heap, so the copy captured by work owns
        // memory that must be freed exactly once.
        std::filesystem::path long_path(std::string(200, 'p'));
        auto work = [long_path] { return long_path.string().size(); };
        co_return co_await run_blocking(pool, work);
    }, asio::use_future);
    io.run();
    EXPECT_EQ(result.get(), 200u);
}

TEST(RunBlocking, CarriesResultsWithoutADefault) {
    asio::io_context io;
    asio::thread_pool pool(1);
    auto result = asio::co_spawn(io, [&]() -> asio::awaitable<std::string> {
        // The closure returns a failed Status, and its error text must come back through
        // run_blocking unchanged.
        auto failing = []() -> Status { return fail("disk full"); };
        Status s = co_await run_blocking(pool, failing);
        co_return s.error();
    }, asio::use_future);
    io.run();
    EXPECT_EQ(result.get(), "disk full");
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
    asio::io_context io;
    asio::thread_pool pool(2);
    auto io_thread = std::make_shared<std::thread::id>();
    auto result = asio::co_spawn(io, [&]() -> asio::awaitable<std::vector<std::thread::id>> {
        *io_thread = std::this_thread::get_id();
        auto which = [] { return std::this_thread::get_id(); };
        std::thread::id worker = co_await run_blocking(pool, which);
        std::thread::id after = std::this_thread::get_id();
        // thrown records that the exception from the second closure reached this catch in the
        // caller.
        bool thrown = false;
        try {
            auto failing = []() -> int { throw std::runtime_error("no"); };
            co_await run_blocking(pool, failing);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        // The third element is after only when the exception was caught, and an empty id
        // otherwise. So comparing ids[2] with the io thread tests that the exception arrived.
        co_return std::vector<std::thread::id>{worker, after, thrown ? after : std::thread::id()};
    }, asio::use_future);
    io.run();
    auto ids = result.get();
    EXPECT_NE(ids[0], *io_thread);
    EXPECT_EQ(ids[1], *io_thread);
    EXPECT_EQ(ids[2], *io_thread);  // the exception came back to the caller
    // Waits for the pool's threads before the pool is destroyed.
    pool.join();
}

}  // namespace
}  // namespace bc
