/*
 * Fetches the site's model list, stores it in catalog.json, and for the server repeats this on a
 * timer. refresh_catalog checks that the existing file is readable and holds a list. It then
 * streams the body under a size cap, parses it, and replaces the file atomically only when every
 * step succeeded, so a failure leaves the previous file. CatalogRefresh spawns a coroutine on a
 * strand that alternates one attempt on the blocking pool with a timer wait. stop() sets the
 * shared flag, which the fetch also takes as its abort, and posts a timer cancel to the strand.
 * The Loop is shared so that the coroutine and its completion handler keep it alive on their own.
 */
#include "models/catalog_refresh.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "home/settings.hpp"
#include "async/async.hpp"
#include "json_text.hpp"
#include "net/http_client.hpp"
#include "site/site_client.hpp"

namespace bc {

namespace {

using namespace std::chrono_literals;

// The site's catalog body, read no further than the size bound.
Result<std::string> fetch_catalog(const std::atomic<bool>* abort) {
    net::ClientSettings settings;
    settings.connect_timeout = 10s;
    // Like every site call: a redirect could hand the catalog to a plain-http host.
    settings.follow_redirects = false;
    const net::HttpClient client(std::move(settings));
    net::Request request;
    request.url = site_base_url() + "/api/catalog";
    request.timeout = 20s;
    request.abort = abort;

    std::string body;
    bool too_large = false;
    net::StreamHandler handler;
    handler.on_head = [](const net::ResponseHead&) { return true; };
    handler.on_body = [&](std::string_view chunk) {
        // Written as a subtraction so it cannot overflow: body never grows past kMaxCatalogBytes,
        // so the difference is the room left. For example, with 10 bytes left an 11-byte chunk
        // ends the stream.
        if (chunk.size() > kMaxCatalogBytes - body.size()) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    net::StreamResult result = client.stream(request, handler);
    // Checked first, so a stream ended by the size cap is reported as too large whatever result
    // carries.
    if (too_large) return fail(fmt::format("the catalog is larger than {} bytes", kMaxCatalogBytes));
    if (result.error) return fail(*result.error);
    if (!result.head) return fail("no answer");
    // Fails on any status from 300 to 599. Redirects are off, so a 3xx is never followed and its
    // status text becomes the error.
    if (result.head->status >= 300 && result.head->status <= 599) return fail(net::status_text(result.head->status));
    return body;
}

// A damaged catalog.json is left for a person to look at, like every store.
Status check_catalog_file(const std::filesystem::path& path) {
    Result<std::optional<Json>> current = read_json_file(path);
    if (!current) return fail(current.error());
    // A missing file passes as an empty optional. A file that exists but is not a list stops the
    // refresh, so it is not overwritten.
    if (*current && !(*current)->is_array()) return fail(damaged_file_text(path, "it holds no list"));
    return {};
}

Status write_catalog(const std::filesystem::path& home, const std::atomic<bool>* abort) {
    const std::filesystem::path path = HomeLayout{home}.catalog();
    if (Status current = check_catalog_file(path); !current) return current;
    auto body = fetch_catalog(abort);
    if (!body) return fail(body.error());
    auto parsed = parse_json(*body);
    if (!parsed) return fail(fmt::format("the catalog is not JSON: {}", parsed.error()));
    if (!parsed->is_array()) return fail("the catalog is not a list");
    // Stores the parsed list written again in pretty form, not the raw body.
    if (Status written = write_file_atomic(path, pretty_json(*parsed)); !written)
        return written;
    log_line(home, fmt::format("catalog: {} models from {}", parsed->size(), site_base_url()));
    return {};
}

}  // namespace

Status refresh_catalog(const std::filesystem::path& home, const std::atomic<bool>* abort) {
    Status outcome = write_catalog(home, abort);
    // A fetch cut short by the server's stop is no news.
    if (!outcome && !(abort && *abort)) log_line(home, fmt::format("catalog: kept the last one ({})", outcome.error()));
    return outcome;
}

// The timer is touched only on the strand, so stop() and the loop never race.
struct CatalogRefresh::Loop {
    // The timer is built on the strand, so its wait completes there, where stop() also posts its
    // cancel.
    explicit Loop(asio::any_io_executor executor) : strand(asio::make_strand(executor)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::atomic<bool> stopped{false};  // also ends a fetch in flight
    Notifier ended;
};

namespace {

asio::awaitable<void> refresh_loop(std::shared_ptr<CatalogRefresh::Loop> loop, BlockingPool& pool,
                                   std::filesystem::path home, std::chrono::steady_clock::duration period) {
    // The flag is checked again after each attempt, before the timer is armed, so a stop during a
    // fetch does not wait out a period.
    while (!loop->stopped) {
        auto attempt = [&home, stopped = &loop->stopped] { return refresh_catalog(home, stopped).ok(); };
        co_await run_blocking(pool, attempt);
        if (loop->stopped) break;
        loop->timer.expires_after(period);
        boost::system::error_code ec;
        // The error code absorbs a cancelled wait instead of throwing, and the while condition
        // then ends the loop.
        co_await loop->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

CatalogRefresh::CatalogRefresh(asio::any_io_executor executor, BlockingPool& pool, std::filesystem::path home,
                               std::chrono::steady_clock::duration period)
    : loop_(std::make_shared<Loop>(std::move(executor))) {
    // The completion handler holds its own copy of the Loop, so ended can still be notified after
    // this object is gone. It logs how the task ended, including any exception.
    asio::co_spawn(loop_->strand, refresh_loop(loop_, pool, home, period),
                   [loop = loop_, home](std::exception_ptr error) {
                       log_task_end(home, "catalog: the refresh", error);
                       loop->ended.notify();
                   });
}

CatalogRefresh::~CatalogRefresh() { stop(); }

void CatalogRefresh::stop() {
    // The flag is set first, so a loop woken by the cancel sees it. The cancel is posted instead
    // of called so the timer is touched only on its strand.
    loop_->stopped = true;
    asio::post(loop_->strand, [loop = loop_] { loop->timer.cancel(); });
}

asio::awaitable<void> CatalogRefresh::wait_stopped() {
    stop();
    // Once a wait has completed, later calls do not wait on ended again.
    if (!ended_seen_) co_await loop_->ended.wait();
    ended_seen_ = true;
}

}  // namespace bc
