// The window's commands with the real effects: the server they start is the
// real executable, detached in a session of its own.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "desktop/app_start.hpp"
#include "desktop/server_control.hpp"
#include "home/settings.hpp"
#include "http_client.hpp"
#include "json_text.hpp"
#include "run_program.hpp"
#include "server_home.hpp"

namespace bc {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Gone, or a zombie waiting for whoever adopted it.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

struct WindowHome : testing::ServerHome {
    WindowHome() { EXPECT_TRUE(save_settings(dir.path(), Json{{"port", port}})); }
    ~WindowHome() {
        // Never leave a detached server behind a failed test.
        if (answers()) testing::http_request(port, "POST", "/api/server/stop", {{"x-bc-token", token()}});
    }
    testing::ProgramRun ensure() const { return testing::run_program({ENSURE_SERVER_HELPER, dir.path().string(), BRINDLECAST_EXE}); }
};

TEST(DesktopServerStart, StartsADetachedServerThatOutlivesItsStarter) {
    WindowHome h;
    const std::string page = fmt::format("http://127.0.0.1:{}/\n", h.port);

    auto first = h.ensure();
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(first.out, page);
    // The starter has ended; the server answers on.
    Json health = h.get("/api/health", {});
    ASSERT_TRUE(health.is_object()) << h.log();
    EXPECT_EQ(health["build"], 10);
    const pid_t server = health["pid"].get<pid_t>();
    EXPECT_NE(getsid(server), -1);
    EXPECT_NE(getsid(server), getsid(0));

    // A server of this build is reused.
    auto second = h.ensure();
    EXPECT_EQ(second.out, page);
    EXPECT_EQ(h.get("/api/health", {})["pid"], server);

    auto stop = testing::http_request(h.port, "POST", "/api/server/stop", {{"x-bc-token", h.token()}});
    EXPECT_EQ(stop.status, 200);
    EXPECT_TRUE(eventually([&] { return !h.answers(); }, 10s));
    EXPECT_TRUE(eventually([&] { return process_gone(server); }, 10s));
}

TEST(DesktopServerStart, ServerStopWaitsUntilTheServerIsGone) {
    WindowHome h;
    const ServerEffects effects = real_server_effects(h.dir.path(), std::filesystem::path(BRINDLECAST_EXE));
    EXPECT_TRUE(server_stop(effects));  // nothing runs: done at once

    auto page = ensure_server(effects);
    ASSERT_TRUE(page) << page.error();
    const pid_t server = h.get("/api/health", {})["pid"].get<pid_t>();
    Status stopped = server_stop(effects);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(h.answers());
    EXPECT_TRUE(eventually([&] { return process_gone(server); }, 10s));
}

// How the entry ends a server of another build: by the process id it reports.
TEST(DesktopServerStart, StopServerProcessesEndsTheServerAndItsSupervisor) {
    testing::ServerHome h;
    testing::BackgroundProgram supervisor(h.serve_args(), {"BRINDLECAST_QUIET=1"});
    ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << supervisor.err();
    Json health = h.get("/api/health", {});
    const pid_t server = health["pid"].get<pid_t>();
    ASSERT_NE(server, supervisor.pid());

    EXPECT_TRUE(stop_server_processes(health));
    // Both end by force; nothing is left to start the server again.
    EXPECT_EQ(supervisor.wait(10s), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_gone(server); }, 10s));
    EXPECT_FALSE(h.answers());
}

TEST(DesktopServerStart, AnExecutableThatCannotStartIsReported) {
    WindowHome h;
    auto page = ensure_server(real_server_effects(h.dir.path(), std::filesystem::path("/nonexistent/brindlecast")));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "could not start the server: No such file or directory");

    auto no_path = ensure_server(real_server_effects(h.dir.path(), fail("No such file or directory")));
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error(), "No such file or directory");
}

}  // namespace
}  // namespace bc
