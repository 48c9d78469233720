#pragma once
// A stand-in for the maker's site: plain HTTP on 127.0.0.1 (the one place the
// program accepts a site without TLS), answering from the test's handler.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace bc::testing {

struct SiteRequestSeen {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;  // kept up to 128 MiB
    std::size_t body_size = 0;
};

struct SiteAnswer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class StandInSite {
public:
    using Handler = std::function<SiteAnswer(const SiteRequestSeen&)>;
    explicit StandInSite(Handler handler);
    ~StandInSite();
    StandInSite(const StandInSite&) = delete;
    StandInSite& operator=(const StandInSite&) = delete;

    // "http://127.0.0.1:{port}", the value for BRINDLECAST_SITE.
    std::string base() const;
    // The requests answered so far, oldest first.
    std::vector<SiteRequestSeen> seen() const;

private:
    void serve();

    Handler handler_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_ = false;
    mutable std::mutex mutex_;
    std::vector<SiteRequestSeen> seen_;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens: a site that does not answer.
std::uint16_t closed_port();

// A port on 127.0.0.1 that takes connections and never says a word: they
// wait in its backlog until the test accepts one (fd, which never blocks) or
// the listener goes.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace bc::testing
