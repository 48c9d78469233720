// The set-up's order and branches, driven by stand-in interpreters and a
// stand-in nvidia-smi that record how they were called. The real venv and
// pip run in runtime_setup_python_test.cpp.

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "home/home.hpp"
#include "run_async.hpp"
#include "runtime/setup.hpp"
#include "runtime/setup_failure.hpp"
#include "stand_ins.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

// cuda_exit is the exit code of the interpreter's `-c` call whose code contains sys.exit, which is
// the GPU check. upgrade_fails makes `-m pip install --upgrade ...` print 20 numbered lines and
// exit 1.
struct VenvPython {
    int cuda_exit = 0;
    bool upgrade_fails = false;
};

// A computer whose PATH holds only the stand-ins this test puts there.
struct StandInComputer {
    // Members are built in order: root first, then the paths under it, then PATH; the constructor
    // creates bin afterwards.
    testing::TempDir root;
    fs::path home = root.path() / "home";
    fs::path bin = root.path() / "bin";
    fs::path calls_log = root.path() / "calls.log";
    // PATH holds only bin, so a system Python or nvidia-smi is found only if the test writes one
    // there. Each script resets PATH to /usr/bin:/bin for its own commands.
    testing::ScopedEnv path{"PATH", (root.path() / "bin").c_str()};
    // Every line that setup_runtime reports, in order.
    std::vector<std::string> lines;

    StandInComputer() {
        // Only the runtime directory is made here; the venv inside it is left to the setup or to
        // existing_environment.
        fs::create_directories(HomeLayout{home}.runtime());
        fs::create_directories(bin);
    }

    // The script appends "venv <args>" to calls_log, then handles its call. With -m, the fourth
    // argument being --upgrade and failure switched on, it prints 20 lines and exits 1; otherwise
    // it echoes its arguments. With -c, code containing sys.exit exits with cuda_exit, and any
    // other code prints a fixed torch line.
    std::string venv_python_script(const VenvPython& how) const {
        return fmt::format(R"(#!/bin/sh
PATH=/usr/bin:/bin
echo "venv $*" >> '{log}'
case "$1" in
  -m)
    if [ "$4" = --upgrade ] && [ {fails} = 1 ]; then
      i=1; while [ $i -le 20 ]; do echo "pip line $i"; i=$((i+1)); done; exit 1
    fi
    echo "stand-in pip: $*" ;;
  -c)
    case "$2" in *sys.exit*) exit {cuda} ;; esac
    echo "torch 0.0+stand-in cuda False" ;;
esac
)",
                           fmt::arg("log", calls_log.string()), fmt::arg("fails", how.upgrade_fails ? 1 : 0),
                           fmt::arg("cuda", how.cuda_exit));
    }

    // A system Python: answers the version probe, and `-m venv DIR` makes an
    // environment whose interpreter behaves as `how` says.
    void system_python(const std::string& name, const std::string& version, const VenvPython& how = {}) {
        // The environment's interpreter script is written at root/venv-python, and the named
        // script copies it in. That script logs its own call and answers `-c` with the given
        // version. Any other call is taken as `-m venv DIR`, with $3 as DIR, and copies the
        // interpreter to DIR/bin/python.
        testing::write_script(root.path() / "venv-python", venv_python_script(how));
        testing::write_script(bin / name, fmt::format(R"(#!/bin/sh
PATH=/usr/bin:/bin
echo "{name} $*" >> '{log}'
if [ "$1" = -c ]; then echo '{version}'; exit 0; fi
mkdir -p "$3/bin" && cp '{venv_python}' "$3/bin/python"
)",
                                                      fmt::arg("name", name), fmt::arg("log", calls_log.string()),
                                                      fmt::arg("version", version),
                                                      fmt::arg("venv_python", (root.path() / "venv-python").string())));
    }

    // Puts the interpreter straight at python_exe_path without any system Python, so the setup can
    // only succeed by reusing it.
    void existing_environment(const VenvPython& how) {
        fs::create_directories(python_exe_path(home).parent_path());
        testing::write_script(python_exe_path(home), venv_python_script(how));
    }

    // Prints one GPU line and exits with the given code; GpuBranches uses both zero and nonzero
    // codes.
    void nvidia_smi(int exit_code) {
        testing::write_script(bin / "nvidia-smi", fmt::format("#!/bin/sh\necho 'GPU 0: stand-in'\nexit {}\n", exit_code));
    }

    // Runs setup_runtime to completion through run_async, storing each line it reports.
    Status setup() {
        return testing::run_async(setup_runtime(home, [this](std::string_view l) { lines.emplace_back(l); }));
    }

    std::string calls() const { return testing::read_file(calls_log); }
    std::string py() const { return python_exe_path(home).string(); }
    // The file whose presence runtime_ready reflects in these tests; a successful setup writes a
    // time stamp into it.
    fs::path marker() const { return HomeLayout{home}.runtime() / "venv" / ".brindlecast-ready"; }
};

TEST(PythonVersionProbe, AcceptsThreeTenOrNewer) {
    const std::pair<const char*, bool> cases[] = {
        {"3.10", true},           {"3.13\n", true},      {"  3.11.4  ", true}, {"+3.+10", true},
        {"3.x.12", true},         {"3.4294967296.11", true},
        {"3.9", false},           {"Python 3.12", false}, {"", false},         {"2.7", false},
        {"4.10", false},          {"3", false},           {"3.-10", false},    {"3.10a", false},
    };
    // Each case pairs probe output with whether it is accepted. The table covers surrounding
    // whitespace, a trailing newline, a leading word, empty output, other major versions and
    // trailing letters.
    for (const auto& [output, ok] : cases) EXPECT_EQ(python_version_ok(output), ok) << '"' << output << '"';
}

// No interpreter is on PATH, so no candidate answers and the setup fails before reporting a single
// line.
TEST(RuntimeSetup, WithoutAnyPythonFailsWithTheDownloadPage) {
    StandInComputer pc;
    Status s = pc.setup();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "brindlecast needs Python 3.10 or newer (https://www.python.org/downloads/); install it and run setup again");
    EXPECT_TRUE(pc.lines.empty());
    EXPECT_FALSE(runtime_ready(pc.home));
}

// python3 answers 3.9 and is passed over; python answers 3.13 and makes the venv. Each command is
// echoed after "$ " before its output, and a ready line comes last.
TEST(RuntimeSetup, FirstGoodCandidateMakesTheEnvironmentAndEveryStepIsReported) {
    StandInComputer pc;
    pc.system_python("python3", "3.9");
    pc.system_python("python", "3.13");
    ASSERT_TRUE(pc.setup()) << (pc.lines.empty() ? "" : pc.lines.back());

    const std::string py = pc.py();
    const std::string venv = (HomeLayout{pc.home}.runtime() / "venv").string();
    const std::string requirements = (HomeLayout{pc.home}.runtime() / "requirements.txt").string();
    // The order is: venv, pip upgrade, torch from the CPU index (no nvidia-smi is on PATH), the
    // requirements file, the import check, then ready.
    const std::vector<std::string> expected = {
        "$ python -m venv " + venv,
        "$ " + py + " -m pip install --upgrade pip",
        "stand-in pip: -m pip install --upgrade pip",
        "$ " + py + " -m pip install torch torchvision --index-url https://download.pytorch.org/whl/cpu",
        "stand-in pip: -m pip install torch torchvision --index-url https://download.pytorch.org/whl/cpu",
        "$ " + py + " -m pip install -r " + requirements,
        "stand-in pip: -m pip install -r " + requirements,
        "$ " + py + " -c " + std::string(kImportCheck),
        "torch 0.0+stand-in cuda False",
        "the Python runtime is ready",
    };
    EXPECT_EQ(pc.lines, expected);

    // The probe prints major.minor. The calls log must show python3 probed, then python probed,
    // then python making the venv, before any other call.
    const std::string probe = "-c import sys; print('%d.%d' % sys.version_info[:2])";
    EXPECT_TRUE(pc.calls().starts_with(fmt::format("python3 {}\npython {}\npython -m venv {}\n", probe, probe, venv)))
        << pc.calls();
    EXPECT_TRUE(runtime_ready(pc.home));
    // The marker holds a UTC time stamp to the second, such as 2025-01-31T12:00:00Z.
    EXPECT_TRUE(std::regex_match(testing::read_file(pc.marker()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// An existing interpreter with a marker is reused with no venv step. A failure in the pip upgrade
// takes away readiness but keeps the interpreter.
TEST(RuntimeSetup, ExistingEnvironmentIsReusedAndAFailureLeavesItNotReady) {
    StandInComputer pc;
    pc.existing_environment({.upgrade_fails = true});
    // Written by hand so that runtime_ready is true before the setup starts.
    testing::write_file(pc.marker(), "2024-01-01T00:00:00Z");
    ASSERT_TRUE(runtime_ready(pc.home));

    Status s = pc.setup();
    ASSERT_FALSE(s);
    std::string last15;
    for (int i = 6; i <= 20; ++i) last15 += fmt::format("\npip line {}", i);
    EXPECT_EQ(s.error(), "setup failed while updating pip; the tool's last lines are below. Mend what they name, then "
                         "run `brindlecast setup` again.\n" +
                             pc.py() + " failed:" + last15);
    // No system Python was asked for: there is none on this PATH.
    EXPECT_EQ(pc.lines.front(), "$ " + pc.py() + " -m pip install --upgrade pip");
    // The failed setup leaves the runtime not ready, though it was ready before.
    EXPECT_FALSE(runtime_ready(pc.home));
    // The reused interpreter is still in place after the failure.
    EXPECT_TRUE(fs::is_regular_file(pc.py()));
}

// With nvidia-smi missing or failing, the CPU index is chosen and the GPU check is skipped, so
// cuda_exit 4 has no effect in the second case. When nvidia-smi succeeds, the cu128 index is
// chosen and the check runs; a nonzero exit adds a warning but the setup still succeeds.
TEST(RuntimeSetup, GpuBranches) {
    struct Case {
        const char* name;
        std::optional<int> nvidia_smi_exit;
        int cuda_exit;
        const char* index;
        bool warning;
        bool cuda_checked;
    };
    const Case cases[] = {
        {"no nvidia-smi", std::nullopt, 0, "/whl/cpu", false, false},
        {"nvidia-smi fails", 9, 4, "/whl/cpu", false, false},
        {"PyTorch uses the GPU", 0, 0, "/whl/cu128", false, true},
        {"PyTorch cannot use the GPU", 0, 4, "/whl/cu128", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInComputer pc;
        pc.existing_environment({.cuda_exit = c.cuda_exit});
        if (c.nvidia_smi_exit) pc.nvidia_smi(*c.nvidia_smi_exit);

        ASSERT_TRUE(pc.setup());
        const std::string torch_line = "$ " + pc.py() +
                                       " -m pip install torch torchvision --index-url https://download.pytorch.org" +
                                       c.index;
        // The torch install command with the chosen index appears somewhere among the reported
        // lines.
        EXPECT_NE(std::find(pc.lines.begin(), pc.lines.end(), torch_line), pc.lines.end());
        ASSERT_GE(pc.lines.size(), 2u);
        EXPECT_EQ(pc.lines.back(), "the Python runtime is ready");
        // The warning, when present, sits just before the ready line.
        EXPECT_EQ(pc.lines[pc.lines.size() - 2] == kGpuUnusableWarning, c.warning);
        // Whether the GPU check ran is read from the calls log by its "sys.exit(0 if" text.
        EXPECT_EQ(pc.calls().find("sys.exit(0 if") != std::string::npos, c.cuda_checked);
        // The GPU check's command is never echoed among the reported lines, unlike the import
        // check's.
        for (const std::string& line : pc.lines) EXPECT_EQ(line.find("sys.exit"), std::string::npos) << line;
        EXPECT_TRUE(runtime_ready(pc.home));
    }
}

// pip's own lines, as it prints them for each trouble.
TEST(SetupFailure, TheCauseIsReadFromTheToolsLastLines) {
    // Each text starts with the "<python> failed:" header or the stall header, then the tool's
    // lines. The proxy case also contains NewConnectionError yet must read as proxy. The second
    // case also has a "No matching distribution" line, which alone reads as unknown. A stall is
    // recognised only from the header.
    const std::pair<const char*, SetupCause> cases[] = {
        {"/v/python failed:\nWARNING: Retrying (Retry(total=0, connect=None, read=None, redirect=None, status=None)) "
         "after connection broken by 'NewConnectionError('<pip._vendor.urllib3.connection.HTTPConnection object at "
         "0x7f35>: Failed to establish a new connection: [Errno 111] Connection refused')': /simple/pip/",
         SetupCause::no_connection},
        {"/v/python failed:\nWARNING: Retrying (Retry(total=4)) after connection broken by "
         "'NewConnectionError('<...>: Failed to establish a new connection: [Errno -3] Temporary failure in name "
         "resolution')': /whl/cpu/torch/\nERROR: No matching distribution found for torch",
         SetupCause::no_connection},
        {"/v/python failed:\nWARNING: Retrying (Retry(total=0)) after connection broken by 'ProxyError('Cannot connect "
         "to proxy.', NewConnectionError('<...>: Failed to establish a new connection: [Errno 111] Connection "
         "refused'))': /whl/cpu/torch/\nERROR: No matching distribution found for torch",
         SetupCause::proxy},
        {"/v/python failed:\nCould not fetch URL https://pypi.org/simple/pip/: There was a problem confirming the ssl "
         "certificate: HTTPSConnectionPool(host='pypi.org', port=443): Max retries exceeded with url: /simple/pip/ "
         "(Caused by SSLError(SSLCertVerificationError(1, '[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify "
         "failed: self-signed certificate in certificate chain (_ssl.c:1006)'))) - skipping",
         SetupCause::certificate},
        {"/v/python failed:\nERROR: Could not install packages due to an OSError: [Errno 28] No space left on device",
         SetupCause::disk_full},
        {"/v/python printed nothing and moved no data for 5 minutes; stopped it:\nDownloading torch-2.9.0.whl (900 MB)",
         SetupCause::stalled},
        // The words of a stall in the tool's own lines are only its words.
        {"/v/python failed:\nprinted nothing and moved no data for", SetupCause::unknown},
        {"/v/python failed:\nERROR: No matching distribution found for torch", SetupCause::unknown},
        {"/v/python failed:\n", SetupCause::unknown},
    };
    // setup_failure_cause takes the whole error text, header included.
    for (const auto& [text, cause] : cases) EXPECT_EQ(setup_failure_cause(text), cause) << text;
}

// setup_failure_summary makes one line: "setup failed while <step>", then the cause's wording,
// then the instruction to run setup again.
TEST(SetupFailure, EverySummaryNamesTheStepAndTheNextStepOnOneLine) {
    struct Case { SetupCause cause; const char* says; };
    const Case cases[] = {
        {SetupCause::stalled, "nothing came in for 5 minutes, so it was stopped"},
        {SetupCause::proxy, "the proxy could not be reached"},
        {SetupCause::no_connection, "no internet connection or a proxy in the way?"},
        {SetupCause::certificate, "certificate check"},
        {SetupCause::disk_full, "the disk is full. Free some space"},
        {SetupCause::unknown, "the tool's last lines are below"},
    };
    // With the stall-seconds variable removed, the stall wording gives 5 minutes, as the stalled
    // case expects.
    testing::ScopedEnv no_limit("BRINDLECAST_SETUP_STALL_SECONDS", nullptr);
    for (const Case& c : cases) {
        const std::string summary = setup_failure_summary("installing PyTorch", c.cause);
        EXPECT_TRUE(summary.starts_with("setup failed while installing PyTorch")) << summary;
        EXPECT_NE(summary.find(c.says), std::string::npos) << summary;
        EXPECT_TRUE(summary.ends_with("run `brindlecast setup` again.")) << summary;
        // No newline, because the summary is the error's first line and the tool's lines follow
        // it.
        EXPECT_EQ(summary.find('\n'), std::string::npos) << summary;
    }
}

}  // namespace
}  // namespace bc
