// The real executable's entry: arguments make it the command line, none the
// window (its own program beside the executable), which without a display
// ends with 101.

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/window_program.hpp"
#include "home/settings.hpp"
#include "run_program.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::run_program;
using testing::TempDir;

struct EntryHome {
    TempDir dir;
    EntryHome() { EXPECT_TRUE(testing::replace_settings(dir.path(), Json{{"port", testing::free_port_pair()}})); }
    // No display of any kind and no session bus: the window cannot open.
    std::vector<std::string> env() const {
        return {"BRINDLECAST_HOME=" + dir.path().string(), "DISPLAY=", "WAYLAND_DISPLAY=",
                "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    }
};

TEST(DesktopEntry, WithoutADisplayTheWindowEndsWith101) {
    EntryHome h;
    for (std::vector<std::string> args : {std::vector<std::string>{BRINDLECAST_EXE},
                                          std::vector<std::string>{BRINDLECAST_EXE, "-psn_0_42"}}) {
        auto run = run_program(args, h.env());
        EXPECT_EQ(run.exit_code, 101) << run.out << run.err;
        EXPECT_TRUE(run.err.starts_with("brindlecast App could not start")) << run.err;
    }
}

TEST(DesktopEntry, AnyOtherFirstArgumentIsTheCommandLine) {
    EntryHome h;
    auto status = run_program({BRINDLECAST_EXE, "status"}, h.env());
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.err.find("brindlecast App"), std::string::npos);

    // "-psn" is too short to be the system's own argument: the command line refuses it.
    auto psn = run_program({BRINDLECAST_EXE, "-psn"}, h.env());
    EXPECT_NE(psn.exit_code, 0);
    EXPECT_NE(psn.exit_code, 101);
    EXPECT_EQ(psn.err.find("brindlecast App"), std::string::npos) << psn.err;
}

TEST(DesktopEntry, WithoutTheWindowsProgramBesideItTheWindowEndsWith101) {
    EntryHome h;
    // A copy of the executable alone in a folder of the test's own.
    TempDir alone;
    const auto copy = alone.path() / "brindlecast";
    std::filesystem::copy_file(BRINDLECAST_EXE, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    auto run = run_program({copy.string()}, h.env());
    EXPECT_EQ(run.exit_code, 101) << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with("brindlecast App could not start")) << run.err;
    // The command line does not need it.
    EXPECT_EQ(run_program({copy.string(), "--version"}, h.env()).exit_code, 0);
}

TEST(DesktopEntry, OnlyTheWindowsProgramLinksTheWindowsLibraries) {
    struct Case {
        std::filesystem::path program;
        bool window;
    };
    const std::filesystem::path exe = BRINDLECAST_EXE;
    for (const Case& c : {Case{exe, false}, Case{window_program_beside(exe), true}}) {
        SCOPED_TRACE(c.program.string());
        auto ldd = run_program({"/usr/bin/ldd", c.program.string()});
        ASSERT_EQ(ldd.exit_code, 0) << ldd.err;
        for (const char* library : {"gtk", "webkit", "gdk"})
            EXPECT_EQ(ldd.out.find(library) != std::string::npos, c.window) << library << "\n" << ldd.out;
    }
}

}  // namespace
}  // namespace bc
