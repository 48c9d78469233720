#include "server/shutdown.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>

#include "server/app_state.hpp"

namespace bc {

asio::awaitable<void> shutdown_signal(std::shared_ptr<AppState> state) {
    asio::signal_set interrupt(co_await asio::this_coro::executor);
    boost::system::error_code ec, term_ec;
    interrupt.add(SIGINT, ec);
    // SIGTERM is how Linux asks a process to stop (the supervisor passes it on): stop the same way.
    interrupt.add(SIGTERM, term_ec);
    if (!ec || !term_ec)
        interrupt.async_wait([state](boost::system::error_code e, int) {
            if (!e) state->shutdown.notify();
        });
    co_await state->shutdown.wait();
}

}  // namespace bc
