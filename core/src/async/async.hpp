#pragma once
// async/ - waiting without holding a thread, for every layer above it:
// AsyncMutex (held across co_await), Notifier (keeps one wake-up) and
// run_blocking (blocking work on a pool, the coroutine resumed on its own
// executor). Nothing here knows HTTP or the program.
//
// Waiting without holding a thread: a mutex for coroutines, a notifier that
// keeps one wake-up, and the bridge that runs blocking work on a pool.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace bc {

namespace asio = boost::asio;

// One permit that coroutines wait for in arrival order; releasing it hands
// it to the first waiter, or keeps it (once) when nobody waits. Waiters are
// resumed on their own executor, never inside release().
class Permit {
public:
    explicit Permit(bool available) : available_(available) {}
    asio::awaitable<void> acquire();
    void release();

    struct Waiter {
        asio::any_io_executor executor;  // the coroutine's own
        asio::any_completion_handler<void()> resume;
    };

private:
    // Takes the permit, or queues `waiter` when there is none.
    bool take_or_queue(Waiter& waiter);

    std::mutex mutex_;
    bool available_;
    std::deque<Waiter> waiters_;
};

// Wakes one waiter; a wake-up given while nobody waits is kept (one at most),
// and the next wait completes at once.
class Notifier {
public:
    void notify() { permit_.release(); }
    asio::awaitable<void> wait() { return permit_.acquire(); }

private:
    Permit permit_{false};
};

// A mutex that may be held across co_await. Waiters get it in arrival order.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release();

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    asio::awaitable<Guard> lock();

private:
    Permit permit_{true};
};

namespace detail {

// co_spawn needs a default-constructible result; Result<T> is not one.
template <class R>
asio::awaitable<R> take_result(asio::awaitable<std::optional<R>> result) {
    co_return std::move(*co_await std::move(result));
}

}  // namespace detail

// Runs `fn` on the pool (an execution context) and resumes the awaiting coroutine on its own
// executor with fn's result (or its exception). `fn` is moved from.
//
// It takes a named function object only: g++ 12 destroys a lambda temporary
// written inside a co_await expression twice, so
//     auto work = [...] { ... };
//     auto result = co_await run_blocking(pool, work);
template <class Pool, class F>
    requires(!std::is_const_v<F>)
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Pool& pool, F& fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R> || std::is_default_constructible_v<R>) {
        return asio::co_spawn(
            pool, [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
    } else {
        return detail::take_result(asio::co_spawn(
            pool, [f = std::move(fn)]() mutable -> asio::awaitable<std::optional<R>> { co_return f(); },
            asio::use_awaitable));
    }
}

}  // namespace bc
