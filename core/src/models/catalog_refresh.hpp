#pragma once
// Keeps `catalog.json` fresh from the maker's site. An attempt that fails
// leaves the last good list in place, so the site's models stay offered.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "blocking_pool.hpp"
#include "result.hpp"

namespace bc {

// A catalog is a few dozen small entries; a body past this is not one.
inline constexpr std::size_t kMaxCatalogBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kCatalogRefreshPeriod{21600};

// One attempt: GET the site's "/api/catalog" (no redirects) and write the
// list pretty to `catalog.json`, or keep the file as it is. Logs either way;
// blocks.
// `abort`, when set from another thread, ends a fetch in flight within a second.
Status refresh_catalog(const std::filesystem::path& home, const std::atomic<bool>* abort = nullptr);

// The server's background refresh: one attempt as soon as it is made, then
// one `period` after each attempt ends, whatever its outcome. Attempts run on
// the blocking pool. stop() (from any thread; also on destruction) ends the
// sleep at once and aborts a fetch in flight, so neither holds a stop.
class CatalogRefresh {
public:
    CatalogRefresh(boost::asio::any_io_executor executor, BlockingPool& pool, std::filesystem::path home,
                   std::chrono::steady_clock::duration period = kCatalogRefreshPeriod);
    ~CatalogRefresh();
    CatalogRefresh(const CatalogRefresh&) = delete;
    CatalogRefresh& operator=(const CatalogRefresh&) = delete;

    // Also aborts a fetch in flight.
    void stop();
    // Stops, and completes once the loop has ended (a fetch in flight ends within a second).
    boost::asio::awaitable<void> wait_stopped();

    struct Loop;

private:
    std::shared_ptr<Loop> loop_;
    bool ended_seen_ = false;
};

}  // namespace bc
