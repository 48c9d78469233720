/*
 * Runs the runtime set-up coroutine to its end on a private io_context, so the synchronous command
 * line can wait for it and take its Status.
 */
#include "cli/setup_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/progress.hpp"
#include "runtime/setup.hpp"

namespace bc {

boost::asio::awaitable<Status> setup_in_process(std::filesystem::path home) {
    co_return co_await setup_runtime(std::move(home), cli_line_callback);
}

Status run_setup_in_process(const std::filesystem::path& home) {
    boost::asio::io_context io;
    // use_future carries the coroutine's result out. io.run returns only once the coroutine has
    // finished, so get does not block, and it rethrows any exception the coroutine threw.
    auto done = boost::asio::co_spawn(io, setup_in_process(home), boost::asio::use_future);
    io.run();
    return done.get();
}

}  // namespace bc
