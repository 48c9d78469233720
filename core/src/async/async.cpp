/*
 * Coroutines wait here for a single permit. acquire first tries to take the flag under a
 * std::mutex, and only if that fails does it suspend through async_initiate, queuing a waiter that
 * holds its executor and completion handler. release either restores the flag or hands the permit
 * to the oldest waiter, posting its handler after unlocking. AsyncMutex::lock awaits the permit
 * and returns a Guard that gives it back once.
 */
#include "async/async.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace bc {

namespace {

void resume(Permit::Waiter waiter) {
    // Posting instead of calling the handler keeps the waiter's resumption off the releasing
    // thread and outside any lock.
    asio::post(waiter.executor, [h = std::move(waiter.resume)]() mutable { std::move(h)(); });
}

}  // namespace

bool Permit::take_or_queue(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (std::exchange(available_, false)) return true;
    waiters_.push_back(std::move(waiter));
    return false;
}

asio::awaitable<void> Permit::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(available_, false)) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            Waiter waiter{asio::get_associated_executor(handler), std::move(handler)};
            // It may have been released since the check above.
            if (take_or_queue(waiter)) resume(std::move(waiter));
        },
        asio::use_awaitable);
}

void Permit::release() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
        available_ = true;
        return;
    }
    // Handed straight to the first waiter: it never becomes available in between.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    resume(std::move(next));
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await permit_.acquire();
    co_return Guard(this);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    // exchange clears mutex_ first, so a moved-from or already released Guard releases nothing.
    if (AsyncMutex* m = std::exchange(mutex_, nullptr)) m->permit_.release();
}

}  // namespace bc
