/*
 * Turns SIGINT and SIGTERM into a notify on the state's shutdown notifier, again for every signal
 * after the first. Watch owns the signal_set and keeps itself alive through its pending handler.
 * The destructor cancels that wait, which lets the Watch be freed.
 */
#include "server/shutdown.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "server/app_state.hpp"

namespace bc {

struct StopSignals::Watch : std::enable_shared_from_this<Watch> {
    Watch(boost::asio::any_io_executor executor, std::shared_ptr<AppState> state)
        : signals(std::move(executor)), state(std::move(state)) {}

    void arm() {
        // The handler holds a shared_ptr to the Watch, so the Watch outlives StopSignals until the
        // pending wait ends.
        signals.async_wait([self = shared_from_this()](boost::system::error_code ec, int) {
            // A cancel from the destructor lands here with an error and ends the chain of waits.
            if (ec) return;
            self->state->shutdown.notify();
            self->arm();
        });
    }

    boost::asio::signal_set signals;
    std::shared_ptr<AppState> state;
};

StopSignals::StopSignals(boost::asio::any_io_executor executor, std::shared_ptr<AppState> state)
    : watch_(std::make_shared<Watch>(std::move(executor), std::move(state))) {
    boost::system::error_code int_ec, term_ec;
    watch_->signals.add(SIGINT, int_ec);
    // SIGTERM is how Linux asks a process to stop (the supervisor passes it on): stop the same way.
    watch_->signals.add(SIGTERM, term_ec);
    // The wait is armed when at least one of the two signals could be added.
    if (!int_ec || !term_ec) watch_->arm();
}

StopSignals::~StopSignals() {
    boost::system::error_code ignored;
    watch_->signals.cancel(ignored);
}

}  // namespace bc
