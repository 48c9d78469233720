#pragma once
// What a child handle holds; shared by the system-neutral and the system's files.

#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "platform/process_v2.hpp"

#include "platform/child_process.hpp"

namespace bc::platform {

struct Child::Impl {
    Impl(const asio::any_io_executor& executor, boost::process::v2::basic_process<asio::any_io_executor> process)
        : process(std::move(process)), out(executor), err(executor) {}

    boost::process::v2::basic_process<asio::any_io_executor> process;
    // Open only when the output is piped.
    asio::readable_pipe out;
    asio::readable_pipe err;
    std::optional<int> exit_code;
    bool own_group = false;
};

// Kills the group the child leads (the system part).
void kill_group(std::int64_t leader);

}  // namespace bc::platform
