#pragma once
// A pool for blocking work that holds threads only while there is work: a
// thread starts when a task finds none idle (up to the pool's limit) and ends
// after it has waited for work a while. Most of the server's pools sit idle
// for hours, so an idle server keeps a handful of threads, not a hundred.
//
// It is an Asio execution context: `asio::post(pool, fn)`, `co_spawn(pool, ...)`
// and `run_blocking(pool, fn)` work as with `BlockingPool`. Tasks start in
// the order they were given; with a limit of one they also run one at a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace bc {

class BlockingPool : public boost::asio::execution_context {
public:
    static constexpr std::chrono::milliseconds kDefaultLinger{10'000};

    explicit BlockingPool(std::size_t max_threads, std::chrono::milliseconds linger = kDefaultLinger);
    // Tasks not yet started are dropped; those running are waited for.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Waits until every task given so far (and any they give) has run and
    // every thread has ended. Tasks given afterwards start threads again.
    void join();

    // Threads alive now, busy or idle.
    std::size_t thread_count() const;

    class executor_type {
    public:
        explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

        template <class F>
        void execute(F&& f) const {
            pool_->submit(std::make_unique<TaskOf<std::decay_t<F>>>(std::forward<F>(f)));
        }

        BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
        static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
            return boost::asio::execution::blocking.never;
        }
        executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

        friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
        friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

    private:
        BlockingPool* pool_;
    };

    executor_type get_executor() noexcept { return executor_type(*this); }

private:
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct TaskOf final : Task {
        template <class G>
        explicit TaskOf(G&& g) : f(std::forward<G>(g)) {}
        void run() override { std::move(f)(); }
        F f;
    };
    struct Core;

    void submit(std::unique_ptr<Task> task);
    static void thread_main(std::shared_ptr<Core> core);

    // Shared with the threads, so a thread that drops the last reference to
    // the pool from inside a task still has what it runs on.
    std::shared_ptr<Core> core_;
};

}  // namespace bc
