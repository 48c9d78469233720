// The whole set-up with Debian's Python, its real venv and real pip, offline:
// pip may look only at a folder of stand-in wheels that the test builds,
// named like the real packages.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "home/home.hpp"
#include "run_async.hpp"
#include "run_program.hpp"
#include "runtime/setup.hpp"
#include "runtime/worker_files.hpp"
#include "offline_python.hpp"
#include "stand_in_site.hpp"
#include "stand_ins.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

// Written only when the worker files do not already hold a requirements.txt.
constexpr const char* kRequirements =
    "# The Python runtime of brindlecast (PyTorch is installed first, from the index for this computer's GPU)\n"
    "diffusers>=0.36.0\ntransformers>=4.57.0\naccelerate>=1.0.0\nsentencepiece\nftfy\nsam2>=1.1.0\n"
    "opencv-python-headless>=4.9\nimageio>=2.34\nimageio-ffmpeg>=0.5\nnumpy\npillow\n";

// Debian's Python, a stand-in nvidia-smi and the stand-in wheels, with a home.
struct OfflineComputer {
    testing::OfflinePython offline;
    testing::TempDir root;
    fs::path home = root.path() / "home";

    // The runtime folder must exist before write_worker_files. An existing requirements file is
    // kept, and kRequirements is used only when none exists.
    explicit OfflineComputer(testing::OfflinePythonOptions options) : offline(options) {
        fs::create_directories(HomeLayout{home}.runtime());
        // The carried worker files may not hold requirements.txt yet.
        if (Status s = write_worker_files(home); !s) throw std::runtime_error(s.error());
        if (!fs::exists(requirements())) testing::write_file(requirements(), kRequirements);
    }

    fs::path requirements() const { return HomeLayout{home}.runtime() / "requirements.txt"; }
    std::string py() const { return python_exe_path(home).string(); }
    // Runs the built executable's setup command against this home; the tests read its progress
    // lines from standard error.
    testing::ProgramRun brindlecast_setup() const {
        return testing::run_program({BRINDLECAST_EXE, "setup"}, {"BRINDLECAST_HOME=" + home.string()});
    }
    // The file whose presence the tests pair with runtime_ready.
    fs::path marker() const { return HomeLayout{home}.runtime() / "venv" / ".brindlecast-ready"; }
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Where `line` stands in `lines` at or after `from`, or the end.
std::size_t position(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
    // Gives lines.size() when the line is absent, which is what the callers compare against. from
    // must not exceed lines.size().
    auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), line);
    return static_cast<std::size_t>(it - lines.begin());
}

TEST(SetupWithStandInWheels, SetupCommandInstallsFromTheCpuIndexAndMarksReady) {
    OfflineComputer pc({});
    auto run = pc.brindlecast_setup();
    int code = run.exit_code;
    const std::vector<std::string> out = split_lines(run.err);
    ASSERT_EQ(code, 0) << fmt::format("{}", fmt::join(out, "\n"));

    const std::string py = pc.py();
    const std::string steps[] = {
        "$ python3 -m venv " + (HomeLayout{pc.home}.runtime() / "venv").string(),
        "$ " + py + " -m pip install --upgrade pip",
        "$ " + py + " -m pip install torch torchvision --index-url https://download.pytorch.org/whl/cpu",
        "$ " + py + " -m pip install -r " + pc.requirements().string(),
        "$ " + py + " -c " + std::string(kImportCheck),
        "torch 2.9.0+stand-in cuda False",
    };
    std::size_t at = 0;
    // Each search starts where the previous step was found. The steps must therefore appear in
    // this order, with any tool output between them.
    for (const std::string& step : steps) {
        at = position(out, step, at);
        ASSERT_LT(at, out.size()) << "missing or out of order: " << step;
    }
    // With no index and no pip wheel to be found, the upgrade finds pip already there.
    const auto upgrade = out.begin() + static_cast<std::ptrdiff_t>(position(out, steps[1]));
    const auto next_step = std::find(upgrade, out.end(), steps[2]);
    EXPECT_NE(std::find_if(upgrade, next_step,
                           [](const std::string& l) { return l.starts_with("Requirement already satisfied: pip"); }),
              next_step);
    // Success is the last line, the marker file and runtime_ready all together.
    EXPECT_EQ(out.back(), "the Python runtime is ready");
    EXPECT_TRUE(fs::is_regular_file(pc.marker()));
    EXPECT_TRUE(runtime_ready(pc.home));
}

TEST(SetupWithStandInWheels, StandInNvidiaSmiTakesTheCudaIndexAndWarnsWhenTorchHasNoCuda) {
    // With a GPU the CUDA index is used, yet the installed torch reports no CUDA. Setup still
    // succeeds, with the warning as the second-to-last line.
    OfflineComputer pc({.gpu = true});
    std::vector<std::string> lines;
    Status s = testing::run_async(setup_runtime(pc.home, [&](std::string_view l) { lines.emplace_back(l); }));
    ASSERT_TRUE(s) << s.error();

    const std::string cuda_index =
        "$ " + pc.py() + " -m pip install torch torchvision --index-url https://download.pytorch.org/whl/cu128";
    EXPECT_LT(position(lines, cuda_index), lines.size());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], kGpuUnusableWarning);
    EXPECT_EQ(lines.back(), "the Python runtime is ready");
    EXPECT_TRUE(runtime_ready(pc.home));
}

TEST(SetupWithStandInWheels, BrokenStandInImportEndsWithItsLastLinesAndNoMarker) {
    // Breaking the sam2 package makes the import check fail. Setup exits 1, leaves no marker, and
    // prints a plain summary sentence, then "<python> failed:", then its last lines.
    OfflineComputer pc({.broken = "sam2"});
    auto run = pc.brindlecast_setup();
    int code = run.exit_code;
    const std::vector<std::string> out = split_lines(run.err);
    EXPECT_EQ(code, 1);

    const std::size_t check = position(out, "$ " + pc.py() + " -c " + std::string(kImportCheck));
    const std::size_t error = position(out, pc.py() + " failed:");
    // At least one line of the check's own output must come between the step line and the failure
    // header.
    ASSERT_LT(check + 1, error);
    ASSERT_LT(error, out.size());
    // One plain sentence above the tool's own lines.
    EXPECT_EQ(out[error - 1],
              "error: setup failed while checking that the packages load; the tool's last lines are below. Mend what "
              "they name, then run `brindlecast setup` again.");
    // The import check's own lines, then the error text with the last 15 of them.
    const std::vector<std::string> output(out.begin() + static_cast<std::ptrdiff_t>(check) + 1,
                                          out.begin() + static_cast<std::ptrdiff_t>(error) - 1);
    const std::vector<std::string> kept(out.begin() + static_cast<std::ptrdiff_t>(error) + 1, out.end());
    ASSERT_GT(output.size(), 15u) << "the traceback should be longer than what is kept";
    EXPECT_EQ(kept, std::vector<std::string>(output.end() - 15, output.end()));
    EXPECT_EQ(kept.back(), "ImportError: stand-in sam2 is broken on purpose");

    EXPECT_FALSE(fs::exists(pc.marker()));
    EXPECT_FALSE(runtime_ready(pc.home));
}

// Debian's Python and its real pip with every address of the package servers
// on loopback: the index and the proxy that the PyTorch index is reached
// through are one port of ours.
struct CutOffComputer {
    testing::TempDir root;
    fs::path home = root.path() / "home";
    fs::path bin = root.path() / "bin";
    fs::path no_wheels = root.path() / "no-wheels";
    std::string address;
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;

    // bin comes first on PATH and holds a python3 wrapper and an nvidia-smi that exits 6. pip
    // ignores its config file, finds no local wheels, and sends both its index and every proxy
    // variable to the given port. no_proxy is empty, so nothing skips the proxy. The ScopedEnv
    // objects live in env for as long as this object.
    explicit CutOffComputer(std::uint16_t port) : address(fmt::format("http://127.0.0.1:{}", port)) {
        fs::create_directories(HomeLayout{home}.runtime());
        fs::create_directories(bin);
        fs::create_directories(no_wheels);
        testing::write_script(bin / "python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
        testing::write_script(bin / "nvidia-smi", "#!/bin/sh\nexit 6\n");
        const std::string path = fmt::format("{}:/usr/bin:/bin", bin.string());
        const std::string index = address + "/simple";
        const std::pair<const char*, std::string> vars[] = {
            {"PATH", path},           {"PIP_CONFIG_FILE", "/dev/null"}, {"PIP_FIND_LINKS", no_wheels.string()},
            {"PIP_INDEX_URL", index}, {"PIP_RETRIES", "1"},
            {"PIP_DEFAULT_TIMEOUT", "60"}, {"https_proxy", address},    {"http_proxy", address},
            {"HTTPS_PROXY", address}, {"HTTP_PROXY", address},          {"no_proxy", ""}, {"NO_PROXY", ""},
        };
        for (const auto& [name, value] : vars) env.push_back(std::make_unique<testing::ScopedEnv>(name, value.c_str()));
        env.push_back(std::make_unique<testing::ScopedEnv>("PIP_NO_INDEX", nullptr));
    }

    struct Outcome {
        Status status;
        std::vector<std::string> lines;
        std::chrono::steady_clock::duration took;
    };
    // Also records how long setup took, for the stall test's upper bound.
    Outcome setup() {
        Outcome o;
        const auto start = std::chrono::steady_clock::now();
        o.status = testing::run_async(setup_runtime(home, [&](std::string_view l) { o.lines.emplace_back(l); }));
        o.took = std::chrono::steady_clock::now() - start;
        return o;
    }
};

TEST(SetupCutOff, AClosedPortEndsWithASummaryAboveTheToolsLines) {
    // Nothing listens on the port, so the PyTorch install fails first. The error's first line is a
    // summary that names the proxy settings, and the tool's own lines follow it.
    CutOffComputer pc(testing::closed_port());
    auto run = pc.setup();
    ASSERT_FALSE(run.status);
    const std::string& error = run.status.error();
    const std::string first = error.substr(0, error.find('\n'));
    // pip gets past its own upgrade without an index; PyTorch needs one.
    EXPECT_EQ(first,
              "setup failed while installing PyTorch: the proxy could not be reached or refused the connection. "
              "Check https_proxy and http_proxy, then run `brindlecast setup` again.")
        << error;
    // The tool's failure header follows the summary, so its lines are kept below it.
    EXPECT_NE(error.find("\n" + python_exe_path(pc.home).string() + " failed:\n"), std::string::npos) << error;
    EXPECT_FALSE(runtime_ready(pc.home));
}

// With a four-second stall limit, setup stops while updating pip. The error names both the wait
// and the stopped Python.
TEST(SetupCutOff, ASilentServerIsGivenUpAfterTheStallLimit) {
    testing::SilentListener silent;
    CutOffComputer pc(silent.port());
    testing::ScopedEnv limit("BRINDLECAST_SETUP_STALL_SECONDS", "4");
    auto run = pc.setup();
    ASSERT_FALSE(run.status);
    const std::string& error = run.status.error();
    EXPECT_TRUE(error.starts_with("setup failed while updating pip: nothing came in for 4 seconds, so it was "
                                  "stopped: the connection may hang or a proxy may hold it."))
        << error;
    EXPECT_NE(error.find("\n" + python_exe_path(pc.home).string() + " printed nothing and moved no data for 4 seconds; "
                         "stopped it:\n"),
              std::string::npos)
        << error;
    // pip itself would wait a minute for an answer; the limit ends it long before.
    EXPECT_LT(run.took, std::chrono::seconds(55));
}

}  // namespace
}  // namespace bc
