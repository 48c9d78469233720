#include "stand_in_site.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>

#include <fmt/format.h>

namespace bc::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

StandInSite::StandInSite(Handler handler)
    : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
}

StandInSite::~StandInSite() {
    // Set before the wake connection, so the accept that connection completes ends serve(), even
    // if a handler was still running when the destructor began.
    stopping_ = true;
    // One connection of our own wakes the blocked accept.
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
}

std::string StandInSite::base() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

std::vector<SiteRequestSeen> StandInSite::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void StandInSite::serve() {
    for (;;) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (stopping_) return;
        if (ec) continue;
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // Bodies up to 256 MiB are read. Anything larger, or any read error, closes the connection
        // with no answer.
        parser.body_limit(256 * 1024 * 1024);
        http::read(socket, buffer, parser, ec);
        if (ec) continue;
        const auto& req = parser.get();
        SiteRequestSeen seen{std::string(req.method_string()), std::string(req.target()), {}, {}, req.body().size()};
        // body_size always holds the real length, but the text is kept only up to 128 MiB.
        if (req.body().size() <= 128 * 1024 * 1024) seen.body = req.body();
        for (const auto& field : req) {
            std::string name(field.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Names are lower-cased so tests look them up in one spelling. A repeated header keeps
            // its last value.
            seen.headers[name] = std::string(field.value());
        }
        {
            std::lock_guard lock(mutex_);
            // The lock is released before the handler runs, so a handler may call seen().
            seen_.push_back(seen);
        }
        const SiteAnswer answer = handler_(seen);
        http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
        for (const auto& [name, value] : answer.headers) res.set(name, value);
        res.body() = answer.body;
        // Each connection carries one exchange. prepare_payload sets Content-Length from the body.
        res.keep_alive(false);
        res.prepare_payload();
        http::write(socket, res, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
}

// The acceptor closes on return, so nothing listens on the port it had.
std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose, and getsockname reads the choice back.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace bc::testing
