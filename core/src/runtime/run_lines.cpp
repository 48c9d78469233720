/*
 * Runs a command as a child process and hands each output line to a callback, keeping only the
 * last kKeptLines lines for the failure message. A watch coroutine on its own strand kills the
 * process tree when, for the stall limit, no line has arrived and the tree's I/O byte count has
 * not changed. A process-wide pip cache directory can be set once and is then passed as
 * PIP_CACHE_DIR to every child.
 */
#include "runtime/run_lines.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace bc {

namespace {

// Only the first directory remembered is kept; the mutex lets any thread set or read it.
std::mutex pip_cache_mutex;
std::optional<std::filesystem::path> pip_cache;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

using Clock = std::chrono::steady_clock;

// What the watch of a running command and its reader share.
struct Watch {
    explicit Watch(boost::asio::strand<boost::asio::any_io_executor> on) : strand(on), timer(on) {}
    // The watch runs on it; the reader cancels its timer through it.
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::steady_timer timer;
    std::mutex mutex;
    Clock::time_point last_line = Clock::now();
    std::optional<std::uint64_t> last_bytes;
    Clock::time_point last_bytes_change = Clock::now();
    bool reading = true;  // cleared when the output is read to its end
    bool stalled = false;
};

// Looks every tenth of the limit (at most a second); the process tree's byte
// count is the only sign of life a quiet download gives.
boost::asio::awaitable<void> watch_for_stall(std::shared_ptr<Watch> watch, std::int64_t pid,
                                             std::chrono::milliseconds limit) {
    // For a limit of 5 minutes a tenth is 30 s, clamped to 1 s; for 200 ms a tenth is 20 ms,
    // raised to 50 ms.
    const auto tick = std::clamp(limit / 10, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
    for (;;) {
        watch->timer.expires_after(tick);
        boost::system::error_code ec;
        // A cancelled wait is not treated as an error: the loop goes on to the `reading` check,
        // which ends the watch once the output is finished.
        co_await watch->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        const auto bytes = platform::process_tree_io_bytes(pid);
        std::lock_guard lock(watch->mutex);
        if (!watch->reading) co_return;
        const auto now = Clock::now();
        // The first look always counts as a change, because any result differs from the empty
        // starting value.
        if (bytes != watch->last_bytes) {
            watch->last_bytes = bytes;
            watch->last_bytes_change = now;
        }
        // Both signs must be old: with a 5-minute limit, a command silent for 6 minutes whose tree
        // moved bytes 10 s ago keeps running.
        if (now - watch->last_line >= limit && now - watch->last_bytes_change >= limit) {
            // With what it started, which may hold the output open.
            watch->stalled = platform::kill_process_tree(pid);
            co_return;
        }
    }
}

// For example, 300000 ms gives "5 minutes", 90000 ms gives "90 seconds", and 1500 ms gives "1500
// ms".
std::string duration_text(std::chrono::milliseconds d) {
    using namespace std::chrono;
    if (d >= minutes(1) && d % minutes(1) == milliseconds(0)) {
        const auto m = duration_cast<minutes>(d).count();
        return fmt::format("{} minute{}", m, m == 1 ? "" : "s");
    }
    const auto s = duration_cast<seconds>(d).count();
    if (d % seconds(1) == milliseconds(0)) return fmt::format("{} second{}", s, s == 1 ? "" : "s");
    return fmt::format("{} ms", d.count());
}

}  // namespace

std::chrono::milliseconds stall_limit() {
    if (auto v = platform::env("BRINDLECAST_SETUP_STALL_SECONDS")) {
        unsigned seconds = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
        // Only a whole positive decimal number is accepted: "10s", "0" and "-5" fall back to 5
        // minutes.
        if (ec == std::errc() && end == v->data() + v->size() && seconds > 0) return std::chrono::seconds(seconds);
    }
    return std::chrono::minutes(5);
}

std::string stall_limit_text() { return duration_text(stall_limit()); }

void remember_pip_cache_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(pip_cache_mutex);
    if (!pip_cache) pip_cache = dir;
}

std::optional<std::filesystem::path> pip_cache_dir() {
    std::lock_guard lock(pip_cache_mutex);
    return pip_cache;
}

boost::asio::awaitable<Status> run_with_lines(std::vector<std::string> args, LineCallback on_line) {
    assert(!args.empty());
    // The command line is echoed first, prefixed "$ ", before the child is even started.
    on_line(fmt::format("$ {}", join(args, " ")));
    platform::ChildSpec spec;
    spec.args = args;
    if (auto cache = pip_cache_dir()) spec.env.emplace_back("PIP_CACHE_DIR", cache->string());
    const auto executor = co_await boost::asio::this_coro::executor;
    auto child = platform::start_child(executor, spec);
    if (!child) co_return fail(fmt::format("{}: {}", args.front(), child.error()));

    const auto limit = stall_limit();
    // The strand keeps the cancel posted below from touching the timer while the watch is using
    // it.
    auto watch = std::make_shared<Watch>(boost::asio::make_strand(executor));
    boost::asio::co_spawn(watch->strand, watch_for_stall(watch, child->id(), limit), boost::asio::detached);

    // Whatever the output's size, only the last lines stay in memory.
    std::deque<std::string> kept;
    // The lock covers only the timestamp, so on_line never runs while the watch is blocked.
    co_await child->read_output_lines([&](std::string_view line) {
        {
            std::lock_guard lock(watch->mutex);
            watch->last_line = Clock::now();
        }
        on_line(line);
        kept.emplace_back(line);
        if (kept.size() > kKeptLines) kept.pop_front();
    });
    bool stalled = false;
    {
        std::lock_guard lock(watch->mutex);
        // Setting `reading` under the watch's mutex means no kill can follow this point, so
        // `stalled` is read once and does not change later.
        watch->reading = false;
        stalled = watch->stalled;
    }
    // The watch ends at once rather than at its next look.
    boost::asio::post(watch->strand, [watch] { watch->timer.cancel(); });

    auto code = co_await child->wait();
    const std::string last_lines = join({kept.begin(), kept.end()}, "\n");
    // A stall is reported in place of the exit code, which after the kill says nothing about the
    // command itself.
    if (stalled)
        co_return fail(fmt::format("{} {} {}; stopped it:\n{}", args.front(), kStalledText, duration_text(limit),
                                   last_lines));
    if (!code) co_return fail(code.error());
    if (*code == 0) co_return Status{};
    co_return fail(fmt::format("{} failed:\n{}", args.front(), last_lines));
}

}  // namespace bc
