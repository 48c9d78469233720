#include "http_client.hpp"

#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace bc::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The header names are compared without regard to case, and the first match wins.
const std::string* HttpReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (boost::beast::iequals(n, name)) return &v;
    return nullptr;
}

// connect throws if nothing listens on the port, but a failed write is ignored and only shows up
// as a failed read. One buffer is shared across reads, so bytes of a later pipelined answer carry
// over to the next parser.
std::vector<HttpReply> http_exchange(std::uint16_t port, std::string_view bytes, std::size_t replies, bool head) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
    std::vector<HttpReply> out;
    boost::beast::flat_buffer buffer;
    while (out.size() < replies) {
        http::response_parser<http::string_body> parser;
        // Lifts Beast's default body limit so that large downloads parse.
        parser.body_limit(boost::none);
        // A HEAD answer carries Content-Length but no body, so the parser must not wait for one.
        parser.skip(head);
        http::read(socket, buffer, parser, ec);
        // A closed connection or a parse error ends the loop, so fewer answers come back.
        if (ec) break;
        HttpReply reply;
        reply.status = static_cast<int>(parser.get().result_int());
        for (const auto& f : parser.get()) reply.headers.emplace_back(f.name_string(), f.value());
        reply.body = std::move(parser.get().body());
        out.push_back(std::move(reply));
    }
    return out;
}

std::string request_text(std::uint16_t port, std::string_view method, std::string_view target,
                         const HeaderList& headers, std::string_view body) {
    std::string text;
    text.reserve(body.size() + 512);
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool has_host = false;
    for (const auto& [n, v] : headers) {
        has_host = has_host || boost::beast::iequals(n, "host");
        text.append(n).append(": ").append(v).append("\r\n");
    }
    if (!has_host) text.append("Host: localhost:").append(std::to_string(port)).append("\r\n");
    // A POST always gets Content-Length, so an empty POST sends 0 instead of leaving the length
    // unknown.
    if (!body.empty() || method == "POST") text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("\r\n").append(body);
    return text;
}

HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const HeaderList& headers, std::string_view body) {
    auto replies = http_exchange(port, request_text(port, method, target, headers, body), 1, method == "HEAD");
    // When no answer was read, the reply has status 0 and no headers.
    return replies.empty() ? HttpReply{} : std::move(replies.front());
}

std::string base64(std::string_view bytes) {
    // The length is four characters for each started group of three bytes: 5 bytes give
    // 4*((5+2)/3) = 8 characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // EVP_EncodeBlock returns the count it wrote without the terminating NUL, which is the encoded
    // length.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace bc::testing
