#pragma once
// I/O contexts with one thread each, for connections to be spread over: all
// of a connection's work then stays on one thread, where a context shared by
// many threads hands each completion to whichever thread it wakes.

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace bc {

namespace asio = boost::asio;

class IoLanes {
public:
    explicit IoLanes(unsigned count);
    // Stops and joins, as stop() does.
    ~IoLanes();
    IoLanes(const IoLanes&) = delete;
    IoLanes& operator=(const IoLanes&) = delete;

    std::vector<asio::any_io_executor> executors() const;
    // Stops the lanes and joins their threads; work still queued is destroyed
    // with them, so the connections must have ended first.
    void stop();

private:
    struct Lane {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace bc
