/*
 * Builds the worker's Python environment step by step and judges whether it is ready.
 * setup_runtime writes the worker files, removes the ready marker, makes a venv with the first
 * suitable system Python when the environment's interpreter is missing, then runs the pip,
 * PyTorch, requirements and import-check commands through run_step. The command builders only
 * assemble argument vectors; run_with_lines runs them, and run_step puts a cause summary above any
 * failure. Ready means the interpreter and the marker both exist, so an interrupted or failed
 * set-up leaves the runtime not ready.
 */
#include "runtime/setup.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "platform/child_process.hpp"
#include "platform/python.hpp"
#include "runtime/setup_failure.hpp"
#include "runtime/worker_files.hpp"
#include "text_rules.hpp"

namespace bc {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kVersionProbe = "import sys; print('%d.%d' % sys.version_info[:2])";

fs::path venv_dir(const fs::path& home) { return HomeLayout{home}.runtime() / "venv"; }
fs::path ready_marker(const fs::path& home) { return venv_dir(home) / kReadyMarker; }

// Decimal digits with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> whole_number(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    // A value past 2^32 - 1, such as "4294967296", makes from_chars report out of range, so the
    // piece counts as no number.
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// Commands are built outside the coroutines: g++ 12 cannot keep a braced
// list of string literals in a coroutine frame.
std::vector<std::string> command(std::vector<std::string> program, std::initializer_list<std::string_view> args) {
    for (std::string_view a : args) program.emplace_back(a);
    return program;
}

std::vector<std::string> version_probe(const std::vector<std::string>& candidate) {
    return command(candidate, {"-c", kVersionProbe});
}
std::vector<std::string> make_venv(const std::vector<std::string>& candidate, const fs::path& home) {
    return command(candidate, {"-m", "venv", venv_dir(home).string()});
}
std::vector<std::string> upgrade_pip(const std::string& python) {
    return command({python}, {"-m", "pip", "install", "--upgrade", "pip"});
}
std::vector<std::string> install_torch(const std::string& python, bool gpu) {
    const std::string index = fmt::format("{}{}", kPyTorchIndex, gpu ? "/whl/cu128" : "/whl/cpu");
    return command({python}, {"-m", "pip", "install", "torch", "torchvision", "--index-url", index});
}
std::vector<std::string> install_requirements(const std::string& python, const fs::path& home) {
    return command({python}, {"-m", "pip", "install", "-r", (HomeLayout{home}.runtime() / "requirements.txt").string()});
}
std::vector<std::string> run_code(const std::string& python, std::string_view code) {
    return command({python}, {"-c", code});
}

// One step of the set-up: a failure gets the summary of what went wrong
// above the tool's own last lines.
asio::awaitable<Status> run_step(std::string_view step, std::vector<std::string> args, LineCallback on_line) {
    Status s = co_await run_with_lines(std::move(args), std::move(on_line));
    if (s) co_return s;
    // The cause is read from the runner's error text, and the message is the summary line, a line
    // feed, then that same text.
    co_return fail(fmt::format("{}\n{}", setup_failure_summary(step, setup_failure_cause(s.error())), s.error()));
}

// The first candidate whose version probe names Python 3.10 or newer.
asio::awaitable<std::optional<std::vector<std::string>>> find_python() {
    // Candidates are tried in the order python_candidates gives them; one that cannot start, or
    // whose output fails python_version_ok, is skipped.
    for (const auto& candidate : platform::python_candidates()) {
        platform::ChildSpec probe;
        probe.args = version_probe(candidate);
        auto run = co_await platform::run_and_capture(probe);
        if (run && python_version_ok(run->out)) co_return candidate;
    }
    co_return std::nullopt;
}

}  // namespace

bool python_version_ok(std::string_view probe_output) {
    std::string_view text = trim_ascii_space(probe_output);
    std::vector<std::uint32_t> numbers;
    // Pieces that are not whole numbers are skipped, and the loop stops after two numbers or the
    // last piece. For example, "3.12\n" trims to "3.12" and gives 3 and 12, so true; "3.9" gives
    // 9, below 10; "Python 3.12" gives only 12, because "Python 3" holds a space, so false.
    for (std::size_t start = 0; numbers.size() < 2;) {
        std::size_t dot = text.find('.', start);
        if (auto n = whole_number(text.substr(start, dot == std::string_view::npos ? dot : dot - start)))
            numbers.push_back(*n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return numbers.size() == 2 && numbers[0] == 3 && numbers[1] >= 10;
}

fs::path python_exe_path(const fs::path& home) { return platform::venv_python(venv_dir(home)); }

bool RuntimeReadyFiles::ready() const {
    std::error_code ec;
    return fs::is_regular_file(python, ec) && fs::is_regular_file(marker, ec);
}

RuntimeReadyFiles runtime_ready_files(const fs::path& home) { return {python_exe_path(home), ready_marker(home)}; }

bool runtime_ready(const fs::path& home) { return runtime_ready_files(home).ready(); }

asio::awaitable<bool> has_nvidia_gpu() {
    platform::ChildSpec probe;
    probe.args = command({"nvidia-smi"}, {"-L"});
    auto run = co_await platform::run_and_capture(probe);
    // An nvidia-smi that cannot be started counts the same as no GPU.
    co_return run && run->exit_code == 0;
}

asio::awaitable<Status> setup_runtime(fs::path home, LineCallback on_line) {
    if (Status written = write_worker_files(home); !written) co_return written;

    // Set before the first pip command so that run_with_lines can pass PIP_CACHE_DIR to each of
    // them; only the first value given in this process is kept.
    remember_pip_cache_dir(HomeLayout{home}.runtime() / "pip-cache");

    // From here until the last step the runtime reads as not ready.
    std::error_code ignored;
    fs::remove(ready_marker(home), ignored);

    // An existing environment is reused, even when no system Python is left.
    if (!fs::is_regular_file(python_exe_path(home), ignored)) {
        auto python = co_await find_python();
        if (!python)
            co_return fail(fmt::format("brindlecast needs Python 3.10 or newer ({}); install it and run setup again",
                                       kPythonDownloads));
        if (Status s = co_await run_step("making the Python environment", make_venv(*python, home), on_line); !s)
            co_return s;
    }

    // From here every command uses the environment's own interpreter rather than a system
    // candidate, so the packages install into the venv.
    const std::string python = python_exe_path(home).string();
    if (Status s = co_await run_step("updating pip", upgrade_pip(python), on_line); !s) co_return s;
    const bool gpu = co_await has_nvidia_gpu();
    if (Status s = co_await run_step("installing PyTorch", install_torch(python, gpu), on_line); !s) co_return s;
    if (Status s = co_await run_step("installing the worker's packages", install_requirements(python, home), on_line);
        !s)
        co_return s;
    if (Status s = co_await run_step("checking that the packages load", run_code(python, kImportCheck), on_line); !s)
        co_return s;

    if (co_await has_nvidia_gpu()) {
        // The CUDA check runs with its lines discarded and never fails the set-up: a non-zero
        // exit, 4 when torch sees no CUDA, only reports the warning line.
        Status cuda = co_await run_with_lines(run_code(python, kCudaCheck), [](std::string_view) {});
        if (!cuda) on_line(kGpuUnusableWarning);
    }

    // The marker holds the time it was written and is the last thing written, so runtime_ready
    // turns true only after every step passed; a failed write leaves the runtime not ready.
    if (Status s = write_file_atomic(ready_marker(home), utc_timestamp()); !s) co_return s;
    on_line(kRuntimeReadyLine);
    co_return Status{};
}

}  // namespace bc
