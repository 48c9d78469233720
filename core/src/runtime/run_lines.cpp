#include "runtime/run_lines.hpp"

#include <cassert>
#include <deque>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace bc {

namespace {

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

}  // namespace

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
    on_line(fmt::format("$ {}", join(args, " ")));
    platform::ChildSpec spec;
    spec.args = args;
    if (auto cache = pip_cache_dir()) spec.env.emplace_back("PIP_CACHE_DIR", cache->string());
    auto child = platform::start_child(co_await boost::asio::this_coro::executor, spec);
    if (!child) co_return fail(fmt::format("{}: {}", args.front(), child.error()));

    // Whatever the output's size, only the last lines stay in memory.
    std::deque<std::string> kept;
    co_await child->read_output_lines([&](std::string_view line) {
        on_line(line);
        kept.emplace_back(line);
        if (kept.size() > kKeptLines) kept.pop_front();
    });

    auto code = co_await child->wait();
    if (!code) co_return fail(code.error());
    if (*code == 0) co_return Status{};
    co_return fail(fmt::format("{} failed:\n{}", args.front(), join({kept.begin(), kept.end()}, "\n")));
}

}  // namespace bc
