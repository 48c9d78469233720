#pragma once
// Runs one coroutine to its end for a test, on one thread or on a pool.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace bc::testing {

// Runs `task` on `io` until the context runs out of work (restarted first,
// so a context may run many tasks one after another). Values that have no
// empty state, such as a Result, come back as well.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
        auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.restart();
        io.run();
        return result.get();
    } else {
        std::optional<T> out;
        auto keep = [](boost::asio::awaitable<T> t, std::optional<T>& into) -> boost::asio::awaitable<void> {
            into.emplace(co_await std::move(t));
        };
        run_on(io, keep(std::move(task), out));
        return std::move(*out);
    }
}

template <class T>
T run_async(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    return run_on(io, std::move(task));
}

template <class T>
T run_on_pool(boost::asio::awaitable<T> task, std::size_t threads) {
    boost::asio::thread_pool pool(threads);
    auto result = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
    T value = result.get();
    pool.join();
    return value;
}

}  // namespace bc::testing
