#pragma once
// Forwarding in API mode: which paths go to the GPU server, the address they
// go to, and the relay that sends a request there and streams its answer
// back. The caller check and the body read belong to the layer that uses it.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "blocking_pool.hpp"
#include "net/http_client.hpp"
#include "result.hpp"
#include "http/http.hpp"

namespace bc {

// 200 MiB: the largest request body sent on.
inline constexpr std::size_t kForwardBodyLimit = 209'715'200;

// The pictures, tools, jobs, library and result files: what the GPU server does.
bool forwarded_path(std::string_view path);

// The GPU server's url, the path as received, and the query rebuilt from its
// decoded pairs without `t` and `k` (this computer's credentials).
Result<std::string> forward_address(std::string_view url, std::string_view path,
                                    const std::optional<std::string>& query);

// The request headers passed on (first values): content-type, range, accept,
// if-none-match, if-modified-since.
net::Headers forwarded_request_headers(const Headers& incoming);

// Sends `request` as a client of the GPU server (6 hours in all) and answers
// with its status, the named answer headers and its body as it arrives; 502
// with the client's text when no answer comes. https goes through libcurl on
// `pool`; plain http (this computer) through plain_relay on this executor.
boost::asio::awaitable<Response> relay_to_gpu_server(net::Request request, BlockingPool& pool);

}  // namespace bc
