#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace bc {

struct AppState;

// Watches Ctrl-C and SIGTERM for as long as it lives; each one wakes the
// state's shutdown notifier. The server holds it for its whole run, so that a
// second signal during the stop is taken in instead of ending the process
// half-way. Where the signals cannot be watched it does nothing.
class StopSignals {
public:
    StopSignals(boost::asio::any_io_executor executor, std::shared_ptr<AppState> state);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    struct Watch;

private:
    std::shared_ptr<Watch> watch_;
};

}  // namespace bc
