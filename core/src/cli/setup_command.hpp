#pragma once
// `brindlecast setup` when no server answers: the set-up in this process.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"

namespace bc {

// The body: every line of the set-up goes to the standard error stream,
// the closing "the Python runtime is ready" included.
boost::asio::awaitable<Status> setup_in_process(std::filesystem::path home);

// The body run to its end on a run time of its own.
Status run_setup_in_process(const std::filesystem::path& home);

}  // namespace bc
