/*
 * Implements two coroutine wait primitives, a Notifier that wakes one waiter and an AsyncMutex,
 * both built on a WaitQueue of suspended coroutines. Each object's flag and queue sit under a
 * std::mutex. That mutex is released before any waiter is resumed, and resuming only posts the
 * continuation to the waiter's own executor, so no continuation runs inside the lock or inline in
 * the caller. suspend turns each wait into an awaitable whose enqueue step checks the flag again
 * under the lock, which closes the gap between the first check and the queueing.
 */
#include "server/async.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace bc {

namespace {

// Suspends the coroutine and hands its continuation to `enqueue`, which
// either keeps it or resumes it at once.
template <class Enqueue>
auto suspend(Enqueue enqueue) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [enqueue = std::move(enqueue)](auto handler) mutable {
            // The handler's associated executor belongs to the awaiting coroutine, so a later
            // resume posts back onto that coroutine's executor.
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            enqueue(WaitQueue::Waiter{std::move(executor), std::move(handler)});
        },
        asio::use_awaitable);
}

}  // namespace

// Precondition: the queue is not empty; every caller checks empty() under its lock before popping.
WaitQueue::Waiter WaitQueue::pop() {
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    return w;
}

void WaitQueue::resume(Waiter waiter) {
    // Posting instead of calling keeps the resumed coroutine from running inside notify or unlock,
    // on that caller's thread and stack.
    asio::post(waiter.executor, [h = std::move(waiter.resume)]() mutable { std::move(h)(); });
}

// A wake-up with nobody waiting is kept as one stored flag, so several notifies before a wait
// count as one; with waiters queued, only the one at the front is resumed.
void Notifier::notify() {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) {
        stored_ = true;
        return;
    }
    WaitQueue::Waiter w = queue_.pop();
    lock.unlock();
    WaitQueue::resume(std::move(w));
}

asio::awaitable<void> Notifier::wait() {
    {
        std::lock_guard lock(mutex_);
        // A stored wake-up is used up here and the wait ends without suspending.
        if (std::exchange(stored_, false)) co_return;
    }
    co_await suspend([this](WaitQueue::Waiter w) {
        std::unique_lock lock(mutex_);
        // A wake-up may have come between the check above and now.
        if (std::exchange(stored_, false)) {
            lock.unlock();
            WaitQueue::resume(std::move(w));
            return;
        }
        queue_.push(std::move(w));
    });
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    {
        std::lock_guard lock(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
    }
    // Slow path: the mutex was held at the first check, but it may have been released before the
    // waiter is queued, so the enqueue step checks again.
    co_await suspend([this](WaitQueue::Waiter w) {
        std::unique_lock lock(mutex_);
        if (!locked_) {
            locked_ = true;
            lock.unlock();
            WaitQueue::resume(std::move(w));
            return;
        }
        queue_.push(std::move(w));
    });
    // unlock() handed the mutex over to us without releasing it.
    co_return Guard(this);
}

// With a waiter queued, locked_ stays true and ownership passes straight to that waiter, so no new
// lock() can slip in between; the mutex becomes free only when the queue is empty.
void AsyncMutex::unlock() {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) {
        locked_ = false;
        return;
    }
    WaitQueue::Waiter w = queue_.pop();
    lock.unlock();
    WaitQueue::resume(std::move(w));
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The guard first gives up the mutex it holds, so assigning over a live guard does not
        // leak a lock.
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    // Nulling mutex_ first makes a second release, or a release after the guard was moved from, do
    // nothing.
    if (AsyncMutex* m = std::exchange(mutex_, nullptr)) m->unlock();
}

}  // namespace bc
