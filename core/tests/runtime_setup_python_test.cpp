// The whole set-up with Debian's Python, its real venv and real pip, offline:
// pip may look only at a folder of stand-in wheels that the test builds,
// named like the real packages.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "home/home.hpp"
#include "run_async.hpp"
#include "run_program.hpp"
#include "runtime/setup.hpp"
#include "runtime/worker_files.hpp"
#include "offline_python.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

// torch and torchvision as the pip command names them ("torch==2.15.0 torchvision==0.29.2").
std::string torch_args() { return fmt::format("{}", fmt::join(torch_pins(), " ")); }

// Each `name==version` line of the carried requirements.txt, and what the
// environment's pip metadata says of that distribution.
constexpr const char* kInstalledVersions = R"(
import importlib.metadata, json, sys
out = {}
for line in open(sys.argv[1]).read().splitlines():
    line = line.split("#")[0].strip()
    if "==" in line:
        name, pin = (part.strip() for part in line.split("==", 1))
        out[name] = [pin, importlib.metadata.version(name)]
print(json.dumps(out))
)";

// Debian's Python, a stand-in nvidia-smi and the stand-in wheels, with a home.
struct OfflineComputer {
    testing::OfflinePython offline;
    testing::TempDir root;
    fs::path home = root.path() / "home";

    explicit OfflineComputer(testing::OfflinePythonOptions options) : offline(options) {
        fs::create_directories(HomeLayout{home}.runtime());
        if (Status s = write_worker_files(home); !s) throw std::runtime_error(s.error());
    }

    fs::path requirements() const { return HomeLayout{home}.runtime() / "requirements.txt"; }
    std::string py() const { return python_exe_path(home).string(); }
    testing::ProgramRun brindlecast_setup() const {
        return testing::run_program({BRINDLECAST_EXE, "setup"}, {"BRINDLECAST_HOME=" + home.string()});
    }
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
        "$ " + py + " -m pip install " + torch_args() + " --index-url https://download.pytorch.org/whl/cpu",
        "$ " + py + " -m pip install -r " + pc.requirements().string(),
        "$ " + py + " -c " + std::string(kImportCheck),
        "torch " + torch_pins()[0].substr(std::string("torch==").size()) + "+stand-in cuda False",
    };
    std::size_t at = 0;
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
    EXPECT_EQ(out.back(), "the Python runtime is ready");
    EXPECT_TRUE(fs::is_regular_file(pc.marker()));
    EXPECT_TRUE(runtime_ready(pc.home));

    // Every pinned distribution is installed at its pin (torch's local label aside).
    auto versions = testing::run_program({py, "-c", kInstalledVersions, pc.requirements().string()});
    ASSERT_EQ(versions.exit_code, 0) << versions.err;
    const Json pins = Json::parse(versions.out);
    EXPECT_TRUE(pins.contains("torch") && pins.contains("diffusers") && pins.contains("sam2")) << pins.dump();
    for (const auto& [name, pair] : pins.items()) EXPECT_EQ(pair[0], pair[1]) << name;
}

TEST(SetupWithStandInWheels, StandInNvidiaSmiTakesTheCudaIndexAndWarnsWhenTorchHasNoCuda) {
    OfflineComputer pc({.gpu = true});
    std::vector<std::string> lines;
    Status s = testing::run_async(setup_runtime(pc.home, [&](std::string_view l) { lines.emplace_back(l); }));
    ASSERT_TRUE(s) << s.error();

    const std::string cuda_index =
        "$ " + pc.py() + " -m pip install " + torch_args() + " --index-url https://download.pytorch.org/whl/cu128";
    EXPECT_LT(position(lines, cuda_index), lines.size());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], kGpuUnusableWarning);
    EXPECT_EQ(lines.back(), "the Python runtime is ready");
    EXPECT_TRUE(runtime_ready(pc.home));
}

TEST(SetupWithStandInWheels, BrokenStandInImportEndsWithItsLastLinesAndNoMarker) {
    OfflineComputer pc({.broken = "sam2"});
    auto run = pc.brindlecast_setup();
    int code = run.exit_code;
    const std::vector<std::string> out = split_lines(run.err);
    EXPECT_EQ(code, 1);

    const std::size_t check = position(out, "$ " + pc.py() + " -c " + std::string(kImportCheck));
    const std::size_t error = position(out, "error: " + pc.py() + " failed:");
    ASSERT_LT(check, error);
    ASSERT_LT(error, out.size());
    // The import check's own lines, then the error text with the last 15 of them.
    const std::vector<std::string> output(out.begin() + static_cast<std::ptrdiff_t>(check) + 1,
                                          out.begin() + static_cast<std::ptrdiff_t>(error));
    const std::vector<std::string> kept(out.begin() + static_cast<std::ptrdiff_t>(error) + 1, out.end());
    ASSERT_GT(output.size(), 15u) << "the traceback should be longer than what is kept";
    EXPECT_EQ(kept, std::vector<std::string>(output.end() - 15, output.end()));
    EXPECT_EQ(kept.back(), "ImportError: stand-in sam2 is broken on purpose");

    EXPECT_FALSE(fs::exists(pc.marker()));
    EXPECT_FALSE(runtime_ready(pc.home));
}

}  // namespace
}  // namespace bc
