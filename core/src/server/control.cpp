/*
 * Serves the owner's log view and the stop and restart routes. log_tail reads a log from its end
 * in a window that doubles from 256 KiB up to 16 MiB. It stops once the window holds the whole
 * file or more than 200 line breaks, then keeps the last 200 lines. The stop and restart handlers
 * store the exit code and then wake the server's shutdown notifier.
 */
#include "server/control.hpp"

#include <algorithm>
#include <fstream>

#include "home/home.hpp"
#include "http/replies.hpp"
#include "server/app_state.hpp"
#include "server/serve.hpp"

namespace bc {

namespace {

constexpr std::size_t kTailLines = 200;
constexpr std::uintmax_t kFirstWindow = 256 * 1024;
constexpr std::uintmax_t kLargestWindow = 16 * 1024 * 1024;

// The last `window` bytes of the file, and whether they start at its beginning.
std::optional<std::pair<std::string, bool>> read_end(std::ifstream& in, std::uintmax_t size, std::uintmax_t window) {
    // Example: for a size of 1,000,000 and a window of 262,144, the read starts at 737,856; a file
    // no larger than the window is read from 0 and is whole.
    const std::uintmax_t from = size > window ? size - window : 0;
    std::string bytes(static_cast<std::size_t>(size - from), '\0');
    // Clears any failbit left by an earlier read, which would otherwise make seekg and read do
    // nothing on the next, larger window.
    in.clear();
    in.seekg(static_cast<std::streamoff>(from));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A short read, such as from a file that shrank after its size was taken, gives nullopt, and
    // log_tail then returns empty text.
    if (!in) return std::nullopt;
    return std::pair{std::move(bytes), from == 0};
}

Response set_exit_and_stop(Context& ctx, std::uint8_t code) {
    if (auto refused = refuse_unless_owner(ctx.caller())) return *refused;
    // The code is stored before the wake, so whoever the notify wakes reads the chosen exit.
    ctx.state.exit_code.store(code);
    ctx.state.shutdown.notify();
    return ok_reply();
}

}  // namespace

std::string log_tail(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A missing or unreadable log gives empty text, not an error.
    if (ec) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // Grow the window from the end until it holds enough whole lines.
    std::string text;
    for (std::uintmax_t window = kFirstWindow;; window *= 2) {
        auto end = read_end(in, size, window);
        if (!end) return {};
        text = std::move(end->first);
        const bool whole = end->second;
        const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        // More than 200 breaks are needed because the first piece of a mid-file window is dropped;
        // at 16 MiB the window stops growing and may hold fewer lines.
        if (whole || breaks > kTailLines || window >= kLargestWindow) {
            // A window that starts mid-file starts mid-line: drop that piece.
            if (!whole) text.erase(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
            break;
        }
    }
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    // A trailing newline adds no empty last line, because the loop ends as soon as rest is empty.
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A CR is removed only before a newline, so CRLF lines become plain lines and a final
        // unterminated line keeps its CR.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::string out;
    const std::size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    // Non-UTF-8 bytes are replaced because the text goes into a JSON reply.
    return replace_invalid_utf8(out);
}

asio::awaitable<Response> logs_handler(Context& ctx) {
    if (auto refused = refuse_unless_owner(ctx.caller())) co_return *refused;
    const HomeLayout layout{ctx.state.home};
    auto read_logs = [layout] {
        return Json{{"server", log_tail(layout.log())}, {"worker", log_tail(layout.worker_log())}};
    };
    // Both logs are read on the blocking pool, off the I/O thread.
    Json reply = co_await run_blocking(*ctx.state.blocking, read_logs);
    co_return json_response(reply);
}

Response stop_handler(Context& ctx) { return set_exit_and_stop(ctx, static_cast<std::uint8_t>(ServeExit::Stopped)); }
Response restart_handler(Context& ctx) { return set_exit_and_stop(ctx, static_cast<std::uint8_t>(ServeExit::Restart)); }

}  // namespace bc
