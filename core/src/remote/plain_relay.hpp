#pragma once
// The exchange with a GPU server over plain http (the address rule allows
// it for this computer only). It runs on the caller's executor: no pool
// thread and no hand-over. A body of known length moves from socket to
// socket through a kernel pipe; any other is decoded into pieces, one each
// time the caller asks. Either way the GPU server is read only as fast as
// the caller's client takes the answer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "net/http_client.hpp"
#include "result.hpp"

namespace bc {

struct PlainAnswer {
    net::ResponseHead head;  // the final head (names in lower case)
    // The next piece of the body, an empty text at the end, or why it broke
    // off. Dropping it closes the connection to the GPU server.
    std::function<boost::asio::awaitable<Result<std::string>>()> next;
    // When the length is known (and the system can): the body moved from the
    // GPU server's socket into `socket` without a copy through this process,
    // instead of `next`. False when not all of it went.
    std::function<boost::asio::awaitable<bool>(boost::asio::ip::tcp::socket& socket)> to_socket;
};

// Sends `request` (an http:// address) with the settings' user agent,
// connect time limit and total time limit (from now to the body's end), and
// follows no redirect. Fails with why when no head came.
boost::asio::awaitable<Result<PlainAnswer>> open_plain(net::Request request, const net::ClientSettings& settings);

}  // namespace bc
