/*
 * Starts and stops the internet link. The link is a cloudflared quick tunnel to the local port, an
 * access key named "link", and, when signed in, a registration with the site. start_link finds or
 * downloads the program on the blocking pool, then waits under one deadline for the tunnel address
 * on the child's error output and keeps draining that output. It then gets the key and the site
 * address on the pool. stop_link kills the child and removes the site registration. LinkSlot's
 * view mutex guards set, take and shown_link, and its lock serializes lock_and_stop_link.
 */
#include "tunnel/link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "home/log.hpp"
#include "home/settings.hpp"
#include "site/site_client.hpp"

namespace bc {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kNoAddress = "cloudflared did not give an address within a minute (is the internet reachable?)";
constexpr std::string_view kLinkKeyName = "link";

asio::awaitable<std::optional<std::string>> first_tunnel_address(platform::LineReader& lines) {
    for (;;) {
        auto line = co_await lines.next();
        // A failed read or the end of the output ends the wait with no address; lines without an
        // address are skipped.
        if (!line || !*line) co_return std::nullopt;
        if (auto address = tunnel_address_in(**line)) co_return address;
    }
}

// Reads the rest of the tunnel's output and drops it, so the tunnel never
// blocks on a full pipe; ends with the output.
asio::awaitable<void> drain_output(platform::LineReader lines) {
    for (;;) {
        auto line = co_await lines.next();
        if (!line || !*line) co_return;
    }
}

// Reuses the first stored key named "link", so the key part of shared addresses stays the same
// across starts; a key is created only when none exists.
Result<std::string> link_key(const fs::path& home) {
    for (const Json& entry : list_access_keys(home)) {
        const std::string* name = json_string(entry, "name");
        if (!name || *name != kLinkKeyName) continue;
        return std::string(json_text(entry, "key"));
    }
    return create_access_key(home, kLinkKeyName);
}

struct Registration {
    std::string address;
    std::optional<std::string> site_id;
    std::string key;
};

// The site's own address for the link when signed in; a failure only costs that address.
Registration register_link(const fs::path& home, const std::string& tunnel) {
    // The fallback is the tunnel address with "/" appended and no site id; the caller fills in the
    // key.
    Registration own{tunnel + "/", std::nullopt, {}};
    auto token = site_token(home);
    if (!token) return own;
    auto answer = site_request("/api/links", Json{{"url", tunnel}}, token);
    if (!answer) {
        log_line(home, fmt::format("internet link: no {} address ({}); using the tunnel's own", kSiteName, answer.error()));
        return own;
    }
    const std::string* id = json_string(*answer, "id");
    const std::string* address = json_string(*answer, "address");
    if (!id || !address) return own;
    // Visitors open the address with the key in it: only an https one is handed
    // out. The registration itself stands, so it is still removed at the stop.
    if (!address->starts_with("https://")) return {own.address, *id, {}};
    return {*address, *id, {}};
}

}  // namespace

asio::awaitable<Result<RunningLink>> start_link(const fs::path& home, std::uint16_t port, const TunnelOptions& options,
                                                BlockingPool& pool) {
    auto executor = co_await asio::this_coro::executor;
    fs::path program;
    if (auto found = find_cloudflared(home)) {
        program = *found;
    } else {
        auto fetch = [home, mirror = options.mirror, test = options.test] {
            return download_cloudflared(home, mirror, test);
        };
        Result<fs::path> fetched = co_await run_blocking(pool, fetch);
        if (!fetched) co_return fail(fetched.error());
        program = *fetched;
    }

    platform::ChildSpec spec;
    spec.args = {program.string(), "tunnel", "--no-autoupdate", "--url", fmt::format("http://127.0.0.1:{}", port)};
    spec.input = platform::ChildInput::Null;
    spec.discard_output = true;
    auto child = platform::start_child(executor, spec);
    if (!child) co_return fail(fmt::format("could not start cloudflared: {}", child.error()));

    // One deadline for the whole wait, however the lines come.
    platform::LineReader lines = child->take_error_lines();
    asio::steady_timer deadline(executor, options.address_wait);
    // Whichever finishes first wins and the other is cancelled. Index 0 is the address reader and
    // index 1 is the timer.
    auto outcome = co_await (first_tunnel_address(lines) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    // A timeout and output that ends before an address give the same failure.
    if (outcome.index() != 0 || !std::get<0>(outcome)) co_return fail(std::string(kNoAddress));
    const std::string tunnel = *std::get<0>(outcome);
    // Started on the same reader once the address is read, so the rest of the output keeps
    // flowing; it runs detached.
    asio::co_spawn(executor, drain_output(std::move(lines)), asio::detached);

    // The key lookup and the site request block, so they run on the pool. A key failure fails the
    // start, while a site failure only falls back to the tunnel address.
    auto finish = [home, tunnel]() -> Result<Registration> {
        auto key = link_key(home);
        if (!key) return fail(key.error());
        Registration r = register_link(home, tunnel);
        r.key = std::move(key).value();
        return r;
    };
    Result<Registration> registered = co_await run_blocking(pool, finish);
    if (!registered) co_return fail(registered.error());

    const std::string share = registered->address + "#k=" + registered->key;
    RunningLink link{std::move(child).value(), registered->address, share, home, registered->site_id};
    log_line(home, fmt::format("internet link: {} (tunnel {})", link.address, tunnel));
    co_return std::move(link);
}

asio::awaitable<void> stop_link(RunningLink link, BlockingPool& pool) {
    // The child is awaited only when kill succeeds. Without a site id there is nothing registered
    // to remove.
    if (link.child.kill()) (void)co_await link.child.wait();
    if (!link.site_id) co_return;
    auto remove = [home = link.home, id = *link.site_id] {
        if (auto token = site_token(home)) (void)site_request("/api/links/remove", Json{{"id", id}}, token);
    };
    co_await run_blocking(pool, remove);
}

asio::awaitable<void> lock_and_stop_link(LinkSlot& slot, BlockingPool& pool) {
    // Holding the lock for the whole stop makes other holders wait until the child is gone. take
    // empties the slot, so a second stop finds nothing.
    auto guard = co_await slot.lock.lock();
    std::optional<RunningLink> link = slot.take();
    if (link) co_await stop_link(std::move(*link), pool);
}

void LinkSlot::set(RunningLink running) {
    std::lock_guard hold(view);
    link.emplace(std::move(running));
}

std::optional<RunningLink> LinkSlot::take() {
    std::lock_guard hold(view);
    return std::exchange(link, std::nullopt);
}

Json shown_link(LinkSlot& slot) {
    std::lock_guard hold(slot.view);
    return slot.link ? link_info(*slot.link) : Json::object();
}

Json link_info(const RunningLink& link) { return Json{{"share", link.share}, {"url", link.address}}; }

}  // namespace bc
