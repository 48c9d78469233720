// The real executable in the server role and under its supervisor, on a free
// loopback port with a fresh home.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <regex>

#include <fmt/format.h>

#include "home/settings.hpp"
#include "http_client.hpp"
#include "json_text.hpp"
#include "run_program.hpp"
#include "server_home.hpp"
#include "stand_in_site.hpp"
#include "stand_in_worker.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProgram;
using testing::eventually;
using testing::http_request;
using testing::read_file;
using testing::ServerHome;
using testing::TempDir;

// Member names in iteration order; the tests compare them with alphabetical lists, which is the
// order these Json objects iterate in.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Health has a fixed set of keys. State differs between a key holder and the owner. A request with
// no credentials gets 401 and a key holder's restart gets 403, while the owner's restart answers
// {"ok":true} and the process ends.
TEST(ServerProcess, HealthStateAndRestart) {
    ServerHome h;
    BackgroundProgram server(h.serve_args(), h.env());
    ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << server.err();

    Json health = h.get("/api/health", {});
    EXPECT_EQ(keys_of(health), (std::vector<std::string>{"app", "build", "pid", "port", "uptime", "version"}));
    EXPECT_EQ(health["app"], "brindlecast");
    EXPECT_EQ(health["build"], 10);
    EXPECT_EQ(health["pid"], server.pid());
    EXPECT_EQ(health["port"], h.port);
    EXPECT_EQ(health["version"], "0.1.0");

    auto key = create_access_key(h.dir.path(), "phone");
    ASSERT_TRUE(key);
    Json as_key = h.get("/api/state", {{"x-bc-key", *key}});
    // A key holder gets a smaller set: owner fields such as home, tasks, gpu and filesToken are
    // absent.
    EXPECT_EQ(keys_of(as_key), (std::vector<std::string>{"build", "canDirect", "canFinal", "canImage", "canSelect",
                                                         "jobs", "runtime", "version", "who", "worker"}));
    EXPECT_EQ(as_key["who"], "key");
    Json as_owner = h.get("/api/state", {{"x-bc-token", h.token()}});
    EXPECT_EQ(keys_of(as_owner),
              (std::vector<std::string>{"api", "build", "canDirect", "canFinal", "canImage", "canSelect", "filesToken",
                                        "free", "gpu", "home", "jobs", "link", "missing", "mode", "models",
                                        "modelsChosen", "modelsDir", "modelsMissing", "modelsMove", "outputs",
                                        "runtime", "site", "tasks",
                                        "uptime", "version", "who", "worker"}));
    // No credentials gives 401; a valid key on an owner-only route gives 403 instead.
    EXPECT_EQ(http_request(h.port, "GET", "/api/state").status, 401);
    EXPECT_EQ(http_request(h.port, "POST", "/api/server/restart", {{"x-bc-key", *key}}).status, 403);

    auto restart = http_request(h.port, "POST", "/api/server/restart", {{"x-bc-token", h.token()}});
    EXPECT_EQ(restart.status, 200);
    EXPECT_EQ(restart.body, R"({"ok":true})");
    // A restart ends the process with exit code 75, unlike the 0 of a stop, after logging why it
    // stopped.
    EXPECT_EQ(server.wait(10s), 75);
    EXPECT_TRUE(h.log().ends_with(" server: stopped for a restart\n")) << h.log();
}

// The owner's state tells whether this computer has an NVIDIA GPU the way
// the set-up asks (nvidia-smi -L), probed once at start.
TEST(ServerProcess, StateTellsWhetherThereIsAGpu) {
    struct Case {
        const char* nvidia_smi;  // the stand-in's script, or none on the path
        bool gpu;
    };
    // A working nvidia-smi gives true; one that exits 9, or none on PATH, gives false.
    const Case cases[] = {
        {"#!/bin/sh\necho 'GPU 0: NVIDIA Stand-in (UUID: GPU-0)'\n", true},
        {"#!/bin/sh\necho 'NVIDIA-SMI has failed because it could not communicate with the NVIDIA driver' >&2\nexit 9\n",
         false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nvidia_smi ? c.nvidia_smi : "no nvidia-smi");
        ServerHome h;
        TempDir bin;
        if (c.nvidia_smi) {
            testing::write_file(bin.path() / "nvidia-smi", c.nvidia_smi);
            // owner_all includes execute permission, so the script can run.
            std::filesystem::permissions(bin.path() / "nvidia-smi", std::filesystem::perms::owner_all);
        }
        auto env = h.env();
        // Only the stand-in's folder, so a real nvidia-smi of the machine is never asked.
        env.push_back(fmt::format("PATH={}", bin.path().string()));
        BackgroundProgram server(h.serve_args(), env);
        ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << server.err();
        Json gpu;
        // "gpu" is null until the start-up probe has finished, so state is polled until it holds a
        // value.
        EXPECT_TRUE(eventually([&] {
            gpu = h.get("/api/state", {{"x-bc-token", h.token()}})["gpu"];
            return !gpu.is_null();
        }, 10s));
        EXPECT_EQ(gpu, c.gpu);
        // A key holder is not told.
        auto key = create_access_key(h.dir.path(), "phone");
        ASSERT_TRUE(key);
        // The gpu member is left out of a key holder's state entirely, not set to false.
        EXPECT_FALSE(h.get("/api/state", {{"x-bc-key", *key}}).contains("gpu"));
    }
}

// A second server on the same port with another home exits with 3 and creates no token. It still
// writes its listen failure, with a hint, to its own log, and the first server then stops normally
// with 0.
TEST(ServerProcess, StopAndSecondServerOnThePort) {
    ServerHome h;
    BackgroundProgram first(h.serve_args(), h.env());
    ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << first.err();

    TempDir other_home;
    auto args = h.serve_args();
    // Index 2 of serve_args is the home path; the port stays the same, so the two servers collide.
    args[2] = other_home.path().string();
    BackgroundProgram second(args, h.env());
    EXPECT_EQ(second.wait(10s), 3);
    // It failed before it touched any file of its home.
    EXPECT_FALSE(std::filesystem::exists(other_home.path() / "token"));
    // The log is written even though the token is not, and its message names the address and port
    // along with the hint.
    EXPECT_TRUE(std::regex_search(read_file(other_home.path() / "logs" / "brindlecast.log"),
                                  std::regex(fmt::format(R"(server: could not listen on 127\.0\.0\.1:{}: .+ \(is )"
                                                         R"(brindlecast already running\? `brindlecast status`\)\n)",
                                                         h.port))));

    EXPECT_EQ(http_request(h.port, "POST", "/api/server/stop", {{"x-bc-token", h.token()}}).status, 200);
    EXPECT_EQ(first.wait(10s), 0);
    EXPECT_TRUE(h.log().ends_with(" server: stopped\n")) << h.log();
}

TEST(ServerProcess, InterruptAndTerminateStopCleanly) {
    for (int sig : {SIGINT, SIGTERM}) {
        ServerHome h;
        BackgroundProgram server(h.serve_args(), h.env());
        ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << server.err();
        // Each of SIGINT and SIGTERM ends the server with exit 0 and its normal stopped line.
        server.signal(sig);
        EXPECT_EQ(server.wait(10s), 0) << sig;
        EXPECT_TRUE(h.log().ends_with(" server: stopped\n")) << h.log();
    }
}

// A site that takes the connection and never answers: the stop aborts the
// catalog fetch instead of waiting out its 20 seconds.
TEST(ServerProcess, StopDoesNotWaitForACatalogFetch) {
    // The listener never answers. The test accepts the server's connection itself, so it knows the
    // catalog fetch is underway before it asks for a stop.
    testing::SilentListener site;

    ServerHome h;
    auto env = h.env();
    env.push_back(fmt::format("BRINDLECAST_SITE=http://127.0.0.1:{}", site.port()));
    BackgroundProgram server(h.serve_args(), env);
    ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << server.err();
    int fetch = -1;
    // accept is retried until the server has connected; the socket is kept open to the end so the
    // fetch stays pending.
    ASSERT_TRUE(eventually([&] { return (fetch = ::accept(site.fd(), nullptr, nullptr)) >= 0; }, 10s));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(http_request(h.port, "POST", "/api/server/stop", {{"x-bc-token", h.token()}}).status, 200);
    EXPECT_EQ(server.wait(10s), 0);
    // Well under the fetch's 20 s, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_TRUE(h.log().ends_with(" server: stopped\n")) << h.log();
    // The aborted fetch is not logged as a catalog failure.
    EXPECT_EQ(h.log().find("catalog:"), std::string::npos) << h.log();
    ::close(fetch);
}

// Ctrl-C in a terminal reaches the whole foreground group: the supervisor
// alone acts on it, and the server stops once, in order.
TEST(CommandLine, CtrlCStopsTheServerInOrder) {
    // Ten rounds, because the supervisor and the server get the same SIGINT in varying order.
    for (int round = 0; round < 10; ++round) {
        ServerHome h;
        // The serve command below names no port, so the port is taken from the settings.
        ASSERT_TRUE(update_settings(h.dir.path(), [&](Json& s) { s["port"] = h.port; }));
        BackgroundProgram supervisor({BRINDLECAST_EXE, "--home", h.dir.path().string(), "serve", "--no-browser"},
                                     {"BRINDLECAST_QUIET=1"});
        ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << supervisor.err();
        // Sent to the whole process group, as a terminal's Ctrl-C would be.
        supervisor.signal_group(SIGINT);
        EXPECT_EQ(supervisor.wait(15s), 0) << "round " << round << "\n" << h.log();
        EXPECT_TRUE(h.log().ends_with(" server: stopped\n")) << "round " << round << "\n" << h.log();
    }
}

// The worker log has 250 CRLF lines and a final line with an invalid byte. The tail is the last
// 200 lines, 52 through 250 plus that one, with CRLF turned into LF and the byte replaced by
// U+FFFD (EF BF BD).
TEST(ServerProcess, LogsShowTheTailOfBothLogs) {
    ServerHome h;
    std::filesystem::create_directories(h.dir.path() / "logs");
    std::string worker;
    for (int i = 1; i <= 250; ++i) worker += fmt::format("line {}\r\n", i);
    worker += "bad \xFF byte";
    testing::write_file(h.dir.path() / "logs" / "worker.log", worker);
    BackgroundProgram server(h.serve_args(), h.env());
    ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << server.err();

    Json logs = h.get("/api/logs", {{"x-bc-token", h.token()}});
    const std::string tail = logs["worker"];
    EXPECT_TRUE(tail.starts_with("line 52\nline 53\n")) << tail.substr(0, 40);
    EXPECT_TRUE(tail.ends_with("line 250\nbad \xEF\xBF\xBD byte"));
    // The server log's tail includes its start line with the version and build.
    EXPECT_NE(logs["server"].get<std::string>().find("server: brindlecast 0.1.0 (build 10)"), std::string::npos);
}

// Pids of the worker processes started for this home.
std::vector<int> workers_of(const std::filesystem::path& home) {
    // Scans /proc for pid entries whose command line, with NUL separators replaced by spaces,
    // contains this home's runtime/worker.py path.
    std::vector<int> pids;
    const std::string script = (home / "runtime" / "worker.py").string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Skips entries of /proc whose names are not all digits, since those are not processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(script) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

// A job makes the real server start its worker; stopping the server ends it.
TEST(ServerProcess, StopLeavesNoWorkerBehind) {
    ServerHome h;
    // The worker command is installed with the "long" argument.
    testing::install_runtime_python(h.dir.path(), testing::stand_in_worker_command("long"));
    BackgroundProgram server(h.serve_args(), h.env());
    ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << server.err();
    testing::HeaderList owner = {{"x-bc-token", h.token()}, {"content-type", "application/json"}};
    // Uploads a small base64 image; its returned id goes into the job request.
    auto upload = http_request(h.port, "POST", "/api/upload", owner, R"({"data":"iVBORw0KGgo="})");
    ASSERT_EQ(upload.status, 200) << upload.body;
    const Json request = {{"image", Json::parse(upload.body)["id"]}, {"path", {{0, 0}, {4, 4}}},
                          {"mask", "bQ=="}, {"frames", 24}, {"seconds", 1}};
    ASSERT_EQ(http_request(h.port, "POST", "/api/jobs", owner, request.dump()).status, 200);
    // The job makes the server start its worker; owner state is polled until "worker" is true.
    ASSERT_TRUE(eventually([&] { return h.get("/api/state", owner).value("worker", false); }, 20s)) << h.log();
    ASSERT_FALSE(workers_of(h.dir.path()).empty());

    EXPECT_EQ(http_request(h.port, "POST", "/api/server/stop", owner).status, 200);
    EXPECT_EQ(server.wait(20s), 0);
    // The worker may end a moment after the server has exited, so the check is polled for up to 5
    // s.
    EXPECT_TRUE(eventually([&] { return workers_of(h.dir.path()).empty(); }, 5s));
}

// The command line against a server under its supervisor: status, restart, stop.
TEST(CommandLine, ServeStatusRestartStop) {
    ServerHome h;
    // The settings hold the port so that both the supervised server and the CLI commands use it.
    ASSERT_TRUE(testing::replace_settings(h.dir.path(), Json{{"port", h.port}}));
    const std::vector<std::string> quiet = {"BRINDLECAST_QUIET=1"};
    BackgroundProgram supervisor({BRINDLECAST_EXE, "--home", h.dir.path().string(), "serve", "--no-browser"}, quiet);
    ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << supervisor.err();
    auto brindlecast = [&](const std::string& command) {
        return testing::run_program({BRINDLECAST_EXE, "--home", h.dir.path().string(), command}, quiet);
    };

    auto status = brindlecast("status");
    EXPECT_EQ(status.exit_code, 0);
    const int first_pid = h.get("/api/health", {})["pid"];
    // The pid from health is the server's, which differs from the supervisor's because the server
    // runs as its child.
    EXPECT_NE(first_pid, supervisor.pid());  // the server is the supervisor's child
    EXPECT_EQ(status.out, fmt::format("running: http://127.0.0.1:{}  (build 10, pid {})\nqueue: 0 waiting, 0 running\n",
                                      h.port, first_pid));

    auto restart = brindlecast("restart");
    EXPECT_EQ(restart.out, "done\n");
    int second_pid = 0;
    // Health is polled until it reports a nonzero pid that differs from the first. While the
    // server restarts, the reply may not be an object, in which case the pid counts as 0.
    ASSERT_TRUE(eventually(
        [&] {
            Json health = h.get("/api/health", {});
            second_pid = health.is_object() ? health.value("pid", 0) : 0;
            return second_pid != 0 && second_pid != first_pid;
        },
        15s));
    EXPECT_NE(brindlecast("status").out.find(fmt::format("pid {})", second_pid)), std::string::npos);
    // wait(0ms) returning false means the supervisor is still running after the restart.
    EXPECT_FALSE(supervisor.wait(0ms));  // the same supervisor carries on

    EXPECT_EQ(brindlecast("stop").out, "done\n");
    EXPECT_EQ(supervisor.wait(15s), 0);
    // status exits with 0 even when no server is running.
    status = brindlecast("status");
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out, "not running (start it with `brindlecast serve`)\n");
    // stop with nothing running says so rather than "done".
    EXPECT_EQ(brindlecast("stop").out, "not running\n");
}

// A server started on another port than the settings' is found through the
// record it keeps in the home while it listens.
TEST(CommandLine, StatusAndStopFindAServerStartedOnItsOwnPort) {
    ServerHome h;
    // The settings get a different free port, so status and stop can only find the server through
    // its record.
    const std::uint16_t settings_port = testing::free_port_pair();
    ASSERT_NE(settings_port, h.port);
    ASSERT_TRUE(testing::replace_settings(h.dir.path(), Json{{"port", settings_port}}));
    BackgroundProgram server(h.serve_args(), h.env());
    ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << server.err();
    const std::filesystem::path record = h.dir.path() / "server.json";
    auto brindlecast = [&](const std::string& command) {
        return testing::run_program({BRINDLECAST_EXE, "--home", h.dir.path().string(), command}, h.env());
    };

    ASSERT_TRUE(std::filesystem::exists(record));
    // Only the owner may read and write the record.
    EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The record holds exactly the server's pid and its listening port.
    EXPECT_EQ(Json::parse(read_file(record)), (Json{{"pid", server.pid()}, {"port", h.port}}));

    auto status = brindlecast("status");
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_TRUE(status.out.starts_with(fmt::format("running: http://127.0.0.1:{}  (build 10, pid {})\n", h.port,
                                                   server.pid())))
        << status.out;
    EXPECT_EQ(brindlecast("stop").out, "done\n");
    EXPECT_EQ(server.wait(15s), 0);
    // A clean stop removes the record.
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(brindlecast("status").out, "not running (start it with `brindlecast serve`)\n");

    // A record that a killed server left behind names a process that is gone: the settings' port counts.
    testing::write_file(record, fmt::format(R"({{"pid": 4194305, "port": {}}})", h.port));
    EXPECT_EQ(brindlecast("stop").out, "not running\n");
}

}  // namespace
}  // namespace bc
