#pragma once
// Child processes. A child gets its arguments, extra environment and working
// folder; its standard output and error come back to us through pipes or are
// appended to a file; it inherits no descriptor of ours except its three
// standard ones. Dropping the handle of a child that still runs kills it.
//
//   start_child -> running -> (exits | kill) -> ended: exit code kept, handles released
//
// A handle is used by one caller at a time (the worker's slot is under a lock).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "result.hpp"

namespace bc::platform {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Receives one output line at a time, without its line end.
using LineSink = std::function<void(std::string_view)>;

// A file opened for appending, to take a child's output (the worker's log).
class OutputFile {
public:
    // Created when missing; the error is the system's text alone.
    static Result<OutputFile> open_append(const fs::path& path);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
    std::intptr_t native_handle() const { return handle_; }

private:
    explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

enum class ChildInput { Inherit, Null };

struct ChildSpec {
    // The program first: a name without a folder is looked up on PATH.
    std::vector<std::string> args;
    // Set in the child over the environment it inherits.
    std::vector<std::pair<std::string, std::string>> env;
    // Empty: the child starts in our working folder.
    fs::path working_dir;
    ChildInput input = ChildInput::Inherit;
    // Both output streams are appended to this file when given, else piped to us.
    // The file may be closed once the child has started.
    const OutputFile* output = nullptr;
    // Standard output to the null device; only the error output is piped.
    bool discard_output = false;
};

// One piped output stream read line by line, owned apart from its child so
// that a reader task can keep reading after the child's owner moved on.
class LineReader {
public:
    struct Impl;
    explicit LineReader(std::unique_ptr<Impl> impl);
    LineReader(LineReader&& other) noexcept;
    LineReader& operator=(LineReader&& other) noexcept;
    ~LineReader();

    // The next line without its line end; nothing at the end of the stream;
    // an error when a read fails or the line is not UTF-8 (the stream is
    // closed then). A waiting read may be cancelled.
    asio::awaitable<Result<std::optional<std::string>>> next();

private:
    std::unique_ptr<Impl> impl_;
};

class Child {
public:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    std::int64_t id() const;
    // Asks the system without waiting. A child seen to have ended is reaped:
    // its exit code is kept and later calls answer false without asking again.
    // A failed question answers false and records nothing.
    bool running();
    // The exit code once the child was seen to end.
    std::optional<int> exit_code() const;
    // Kills a child still running; the caller then waits for it.
    Status kill();
    // Waits for the end and gives the exit code (a signal's number when killed).
    asio::awaitable<Result<int>> wait();

    // Reads the piped standard output and error together, line by line. The
    // sink is never called twice at once. A line feed, and a carriage return
    // before it, end a line; a last line without one is delivered at the end.
    // A stream is read until its end, a read error or a line that is not
    // UTF-8; it is then closed and the other stream is read on.
    asio::awaitable<void> read_output_lines(LineSink on_line);
    // Reads both piped streams whole.
    asio::awaitable<void> read_output(std::string& out, std::string& err);
    // Hands the piped error output over to a reader of its own.
    LineReader take_error_lines();

private:
    std::unique_ptr<Impl> impl_;
};

// The error is the system's text alone (for example "No such file or directory").
Result<Child> start_child(const asio::any_io_executor& executor, const ChildSpec& spec);

// The exit poll of a slot that may hold a child: false for an empty slot.
bool child_running(std::optional<Child>& slot);

struct CapturedRun {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Starts a child with piped output, reads both streams whole and waits for it.
asio::awaitable<Result<CapturedRun>> run_and_capture(ChildSpec spec);

// Starts a program that lives on without us: in a session of its own, its
// standard streams on the null device, no descriptor of ours. It is reaped on
// the side while we run and never waited for. The error is the system's text.
Status start_detached(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace bc::platform
