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
#include "stand_in_site.hpp"
#include "net/server_client.hpp"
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
    WindowHome() { EXPECT_TRUE(testing::replace_settings(dir.path(), Json{{"port", port}})); }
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

    // Only once it is shown to be ours: a brindlecast executable that holds the port.
    EXPECT_FALSE(stop_server_processes(health, testing::free_port_pair()).stopped);
    EXPECT_FALSE(stop_server_processes(Json{{"pid", supervisor.pid()}}, h.port).stopped);  // not the port's holder
    EXPECT_TRUE(stop_server_processes(health, h.port).stopped);
    // Both end by force; nothing is left to start the server again.
    EXPECT_EQ(supervisor.wait(10s), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_gone(server); }, 10s));
    EXPECT_FALSE(h.answers());
}

// Whatever answers on the settings port may name any process: the window's
// start ends nothing and sends no token unless a brindlecast executable
// holds that port.
TEST(DesktopServerStart, AStandInOnTheSettingsPortIsLeftAloneAndHearsNoToken) {
    testing::BackgroundProgram bystander({"/bin/sleep", "60"});
    testing::StandInSite listener([&](const testing::SiteRequestSeen&) {
        return testing::SiteAnswer{200, Json{{"app", "brindlecast"}, {"build", 9}, {"pid", bystander.pid()}}.dump(),
                                   {{"Content-Type", "application/json"}}};
    });
    const std::string base = listener.base();
    const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    testing::TempDir home;
    ASSERT_TRUE(testing::replace_settings(home.path(), Json{{"port", port}}));
    (void)owner_token(home.path());
    const std::string left_alone =
        fmt::format("something other than a brindlecast server listens on 127.0.0.1:{}; it was left alone", port);

    // The entry's part, as the program's start runs it.
    std::vector<std::string> reports;
    OldInstanceEffects fx;
    fx.probe = [&] { return server_health(home.path()); };
    fx.stop_own = [&](const std::optional<Json>& health) {
        const OldServerStop old = stop_server_processes(health, port);
        if (old.left_alone) reports.push_back(*old.left_alone);
        return old.stopped;
    };
    fx.log = [&](const std::string& line) { reports.push_back(line); };
    fx.pause = [](std::chrono::milliseconds) {};
    stop_old_instances(fx);
    EXPECT_EQ(reports, std::vector<std::string>{left_alone});

    // The window's part: it names the address instead of asking the stand-in to stop.
    auto page = ensure_server(real_server_effects(home.path(), std::filesystem::path(BRINDLECAST_EXE)));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), left_alone);
    EXPECT_FALSE(server_stop(real_server_effects(home.path(), std::filesystem::path(BRINDLECAST_EXE))));

    EXPECT_FALSE(bystander.wait(0ms)) << "the process the stand-in named was ended";
    EXPECT_FALSE(process_gone(bystander.pid()));
    const std::string token = testing::read_file(home.path() / "token");
    for (const auto& seen : listener.seen()) {
        EXPECT_EQ(seen.method, "GET") << seen.target;
        EXPECT_EQ(seen.headers.count("x-bc-token"), 0u) << seen.target;
        EXPECT_EQ(seen.target.find(token), std::string::npos) << seen.target;
    }
    EXPECT_FALSE(listener.seen().empty());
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
