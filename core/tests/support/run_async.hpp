#pragma once
// Runs one coroutine to its end for a test, on one thread or on a pool.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace bc::testing {

template <class T>
T run_async(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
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
