/*
 * Drives a started child's lifetime and reads its piped output through Boost.Asio coroutines. A
 * Child owns an Impl holding the process and its two pipes. running and wait reap the child, store
 * its exit code and detach the process, and later calls answer from the stored code. The output
 * readers run both pipes at once on a strand of their own and close each pipe when its reading
 * ends. LineReader takes the error pipe away to read lines on demand.
 */
#include "platform/child_process.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json_text.hpp"
#include "platform/child_process_impl.hpp"

namespace bc::platform {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kReadBuffer = 8192;

// Each read is appended to pending and every complete line is handed out; for example, reading
// "a\r\nbc" delivers "a" and keeps "bc" for a later read or the end of the stream.
asio::awaitable<void> read_lines(asio::readable_pipe& pipe, const LineSink& on_line) {
    std::array<char, kReadBuffer> buffer;
    std::string pending;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // On any other read error the unfinished tail is dropped; at the end of the stream it
            // is delivered only when it is UTF-8.
            if (ec == asio::error::eof && !pending.empty() && valid_utf8(pending)) on_line(pending);
            break;
        }
        pending.append(buffer.data(), n);
        std::size_t start = 0;
        bool stop = false;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string_view line(pending.data() + start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            // Stops this stream at once: earlier lines of the same read were already delivered,
            // and later ones are dropped.
            if (!valid_utf8(line)) {
                stop = true;
                break;
            }
            on_line(line);
        }
        if (stop) break;
        pending.erase(0, start);
    }
    // Closed, so the child's later writes to this stream fail instead of filling the pipe.
    boost::system::error_code ignored;
    pipe.close(ignored);
}

asio::awaitable<void> read_all(asio::readable_pipe& pipe, std::string& into) {
    std::array<char, kReadBuffer> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        into.append(buffer.data(), n);
    }
    boost::system::error_code ignored;
    pipe.close(ignored);
}

// Runs both readers on one strand, so their callbacks never overlap even on a thread pool.
template <class MakeReaders>
asio::awaitable<void> on_own_strand(MakeReaders make) {
    // The strand is made on the caller's executor, and awaiting the spawned task keeps the caller
    // suspended until both readers have finished.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, std::move(make), asio::use_awaitable);
}

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The old handle moves into a local first, so its destructor kills or releases the
        // previous child before other's state is taken.
        Child old(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Child::~Child() {
    if (!impl_) return;
    // A child with no stored exit code is treated as still running: it is terminated and, when
    // that succeeds, waited for so that it leaves no zombie.
    if (!impl_->exit_code) {
        boost::system::error_code ec;
        impl_->process.terminate(ec);
        if (!ec) impl_->process.wait(ec);
    }
    // Nothing may signal this process id again: it may already belong to another process.
    impl_->process.detach();
}

std::int64_t Child::id() const { return impl_ ? impl_->process.id() : -1; }

bool Child::running() {
    if (!impl_ || impl_->exit_code) return false;
    boost::system::error_code ec;
    bool running = impl_->process.running(ec);
    if (ec) return false;
    if (!running) {
        impl_->exit_code = impl_->process.exit_code();
        impl_->process.detach();
    }
    return running;
}

std::optional<int> Child::exit_code() const { return impl_ ? impl_->exit_code : std::nullopt; }

Status Child::kill() {
    if (!impl_ || impl_->exit_code) return {};
    boost::system::error_code ec;
    impl_->process.terminate(ec);
    if (ec) return fail(ec.message());
    return {};
}

asio::awaitable<Result<int>> Child::wait() {
    if (!impl_) co_return fail("no child");
    if (impl_->exit_code) co_return *impl_->exit_code;
    auto [ec, code] = co_await impl_->process.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message());
    // The code is stored and the process detached, so later calls to wait, running and kill answer
    // from exit_code without touching the process.
    impl_->exit_code = code;
    impl_->process.detach();
    co_return code;
}

asio::awaitable<void> Child::read_output_lines(LineSink on_line) {
    Impl& impl = *impl_;
    co_await on_own_strand([&impl, &on_line]() -> asio::awaitable<void> {
        co_await (read_lines(impl.out, on_line) && read_lines(impl.err, on_line));
    });
}

asio::awaitable<void> Child::read_output(std::string& out, std::string& err) {
    Impl& impl = *impl_;
    co_await on_own_strand([&impl, &out, &err]() -> asio::awaitable<void> {
        co_await (read_all(impl.out, out) && read_all(impl.err, err));
    });
}

struct LineReader::Impl {
    explicit Impl(asio::readable_pipe pipe) : pipe(std::move(pipe)) {}
    asio::readable_pipe pipe;
    std::string pending;
    bool ended = false;
};

LineReader::LineReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineReader::LineReader(LineReader&& other) noexcept = default;
LineReader& LineReader::operator=(LineReader&& other) noexcept = default;
LineReader::~LineReader() = default;

asio::awaitable<Result<std::optional<std::string>>> LineReader::next() {
    Impl& impl = *impl_;
    for (;;) {
        if (const std::size_t end = impl.pending.find('\n'); end != std::string::npos) {
            std::string line = impl.pending.substr(0, end);
            impl.pending.erase(0, end + 1);
            if (line.ends_with('\r')) line.pop_back();
            if (!valid_utf8(line)) break;
            co_return std::optional<std::string>(std::move(line));
        }
        // After the end, pending is empty here, because a leftover tail got a line feed below:
        // "abc" at the end becomes "abc\n", is returned as "abc", and the next call lands here.
        if (impl.ended) co_return std::optional<std::string>();
        std::array<char, kReadBuffer> buffer;
        auto [ec, n] = co_await impl.pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            impl.ended = true;
            // A last line without its line feed.
            if (!impl.pending.empty()) impl.pending += '\n';
            continue;
        }
        if (ec) {
            boost::system::error_code ignored;
            impl.pipe.close(ignored);
            co_return fail(ec.message());
        }
        impl.pending.append(buffer.data(), n);
    }
    // Reached only from a line that is not UTF-8: the stream is closed, its buffer cleared and
    // ended set, so every later call returns the end of the stream.
    boost::system::error_code ignored;
    impl.pipe.close(ignored);
    impl.pending.clear();
    impl.ended = true;
    co_return fail("a line that is not UTF-8");
}

LineReader Child::take_error_lines() {
    return LineReader(std::make_unique<LineReader::Impl>(std::move(impl_->err)));
}

bool child_running(std::optional<Child>& slot) { return slot && slot->running(); }

asio::awaitable<Result<CapturedRun>> run_and_capture(ChildSpec spec) {
    spec.output = nullptr;
    auto child = start_child(co_await asio::this_coro::executor, spec);
    if (!child) co_return fail(child.error());
    CapturedRun run;
    // Both pipes are drained before waiting, so a child that writes more than a pipe holds is
    // never left blocked on a full pipe while we wait for its exit.
    co_await child->read_output(run.out, run.err);
    auto code = co_await child->wait();
    if (!code) co_return fail(code.error());
    run.exit_code = *code;
    co_return run;
}

}  // namespace bc::platform
