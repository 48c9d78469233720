#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace bc {

struct AppState;

// Completes when the state's shutdown notifier is woken (a wake-up given
// before the wait counts) or Ctrl-C (or SIGTERM) arrives. Where Ctrl-C cannot be watched
// it waits for the notifier alone.
boost::asio::awaitable<void> shutdown_signal(std::shared_ptr<AppState> state);

}  // namespace bc
