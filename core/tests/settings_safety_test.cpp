// settings.json as the user keeps it: a damaged file is never replaced, and
// writers in the server and on the command line never undo each other.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "home/settings.hpp"
#include "http_client.hpp"
#include "run_program.hpp"
#include "server/routes.hpp"
#include "server_home.hpp"
#include "temp_home.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProgram;
using testing::read_file;
using testing::run_brindlecast;
using testing::TempDir;
using testing::write_file;

// Checks how the program guards settings.json and its home folder. Every writer, whether on the
// command line or through the server's owner route, must refuse a file that does not parse and
// leave its bytes unchanged, and serve must stop with exit code 3 on such a file or on a home that
// is a file. Leftover temporary files of dead writers go at start, concurrent writers in threads
// and separate processes lose no acknowledged change, and folders end 0700 and files 0600.
// kDamaged and install() are shared, and each test makes its own temporary home, so no test
// depends on another's order.
struct Damage {
    const char* name;
    std::string text;
};

// The binary entry is built with an explicit length of 9 because it holds a \x00, which would end
// a plain string literal early; the empty entry checks that zero bytes also count as damage and
// stay zero bytes.
const Damage kDamaged[] = {
    {"trailing comma", "{\n  \"port\": 8123,\n  \"keys\": [],\n}"},
    {"truncated", "{\n  \"port\": 8123,\n  \"keys\": [{\"name\": \"ph"},
    {"binary", std::string("\x7F" "ELF\x02\x01\x00\xFF\xFE", 9)},
    {"empty", ""},
};

// Lays down models/<id>/model.json holding "{}", matching the id the `use` writer names, so that
// run can fail only because of the settings file.
void install(const fs::path& home, const std::string& id) {
    fs::create_directories(home / "models" / id);
    write_file(home / "models" / id / "model.json", "{}");
}

// Every writer the user can reach refuses, names the file, and leaves its bytes.
TEST(DamagedSettings, EveryWriterRefusesAndLeavesTheBytes) {
    struct Writer {
        const char* name;
        std::vector<std::string> args;
    };
    // `status` is in the list as well and must fail the same way: exit code 1, the message on
    // stderr, nothing on stdout.
    const Writer writers[] = {
        {"key new", {"key", "new", "phone"}},
        {"key remove", {"key", "remove", "phone"}},
        {"use", {"use", "qwen3-vl-4b"}},
        {"add-model", {"add-model", "someone/model", "video"}},
        {"status", {"status"}},
    };
    // 4 damages by 5 writers make 20 runs, each in a fresh home so one run's outcome cannot leak
    // into the next.
    for (const Damage& d : kDamaged) {
        for (const Writer& w : writers) {
            SCOPED_TRACE(fmt::format("{} / {}", d.name, w.name));
            TempDir home;
            install(home.path(), "qwen3-vl-4b");
            const fs::path file = home.path() / "settings.json";
            write_file(file, d.text);
            auto run = run_brindlecast(home, w.args);
            EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
            // The error line may come first on stderr or after other lines, so both a leading
            // "error: " and one after a newline are accepted.
            EXPECT_TRUE(run.err.starts_with("error: ") || run.err.find("\nerror: ") != std::string::npos) << run.err;
            EXPECT_NE(run.err.find(file.string() + " does not parse ("), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("mend it or move it away"), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
            // Comparing with d.text shows the file was not rewritten, truncated or replaced,
            // including the empty one.
            EXPECT_EQ(read_file(file), d.text);
        }
    }
}

// One running server sees the file replaced by each damage in turn and must answer 400 every time,
// so the route reads the file as it stands at each request.
TEST(DamagedSettings, TheOwnersRouteRefusesAndLeavesTheBytes) {
    testing::TestServer server(app_routes());
    const fs::path file = server.state().home / "settings.json";
    for (const Damage& d : kDamaged) {
        SCOPED_TRACE(d.name);
        write_file(file, d.text);
        auto reply = testing::http_request(server.port(), "POST", "/api/models/add",
                                           {{"Content-Type", "application/json"}, {"x-bc-token", server.state().token}},
                                           R"({"repo": "someone/model", "role": "video"})");
        EXPECT_EQ(reply.status, 400) << reply.body;
        EXPECT_NE(reply.body.find("does not parse"), std::string::npos) << reply.body;
        EXPECT_EQ(read_file(file), d.text);
    }
}

TEST(DamagedSettings, ServeRefusesToStartAndSaysWhere) {
    testing::ServerHome h;
    const fs::path file = h.dir.path() / "settings.json";
    write_file(file, kDamaged[0].text);
    BackgroundProgram server(h.serve_args(), {"BRINDLECAST_WORKER=1"});
    EXPECT_EQ(server.wait(10s), 3);
    EXPECT_NE(server.err().find(file.string() + " does not parse (line 4, column 1"), std::string::npos)
        << server.err();
    EXPECT_EQ(read_file(file), kDamaged[0].text);
    // No answer on the port shows the server never began listening.
    EXPECT_FALSE(h.answers());
}

TEST(ServeStart, AHomeThatIsAFileStopsTheStart) {
    TempDir dir;
    const fs::path not_a_folder = dir.path() / "home";
    write_file(not_a_folder, "x");
    BackgroundProgram server({BRINDLECAST_EXE, "--home", not_a_folder.string(), "serve", "--port", "0", "--no-browser"},
                             {"BRINDLECAST_WORKER=1"});
    // A home path that is a regular file also stops the start with code 3, and the file keeps its
    // single byte "x".
    EXPECT_EQ(server.wait(10s), 3);
    EXPECT_NE(server.err().find("the home " + not_a_folder.string() + " is not a folder"), std::string::npos)
        << server.err();
    EXPECT_EQ(read_file(not_a_folder), "x");
}

// What a write cut short by a crash left (the settings' copy holds every
// key's secret) goes at the next start; a running writer's file stays.
TEST(ServeStart, LeftoverTemporaryFilesOfWritesAreRemoved) {
    testing::ServerHome h;
    const fs::path home = h.dir.path();
    fs::create_directories(home / "uploads");
    fs::create_directories(home / "tools");
    // 4194305 is past the largest process id Linux gives.
    const std::string gone = "4194305";
    // This test process is running, so a temporary file named with its pid must be left for that
    // writer.
    const std::string alive = std::to_string(::getpid());
    const struct {
        fs::path file;
        bool stays;
    } cases[] = {
        {home / ("settings.tmp" + gone), false},
        {home / ("token.tmp" + gone), false},
        {home / ("jobs.tmp" + gone), false},
        {home / "uploads" / ("0123456789abcdef0123456789abcdef.tmp" + gone), false},
        {home / "tools" / ("cloudflared.tmp" + gone), false},
        {home / ("settings.tmp" + alive), true},  // a write of a running process
        {home / "settings.tmpx", true},           // not a name the writer makes
        {home / "notes.tmp", true},
    };
    // Every file gets the same content, so what decides removal is the name and the process id in
    // it alone.
    for (const auto& c : cases) write_file(c.file, R"({"keys":[{"name":"phone","key":"bc-secret"}]})");

    BackgroundProgram server(h.serve_args(), h.env());
    ASSERT_TRUE(testing::eventually([&] { return h.answers(); }, 10s)) << server.err();
    // Checked right after the first answer, so the removal happens during start, before serving.
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), c.stays) << c.file;
}

TEST(ServeStart, PortZeroReportsThePortItListensOn) {
    TempDir home;
    BackgroundProgram server({BRINDLECAST_EXE, "--home", home.path().string(), "serve", "--port", "0", "--no-browser"},
                             {"BRINDLECAST_WORKER=1"});
    // The match points into `err`, which must outlive it.
    std::string err;
    std::smatch found;
    const std::regex page("on http://localhost:(\\d+)/");
    ASSERT_TRUE(testing::eventually(
        [&] {
            err = server.err();
            return std::regex_search(err, found, page);
        },
        10s))
        << server.err();
    const auto port = static_cast<std::uint16_t>(std::stoi(found[1].str()));
    EXPECT_NE(port, 0);
    auto health = testing::http_request(port, "GET", "/api/health");
    EXPECT_EQ(health.status, 200);
    // The health reply's port must match the printed one, tying the message to the real listener.
    EXPECT_EQ(Json::parse(health.body)["port"], port);
    server.signal(SIGTERM);
    // SIGTERM must end the server cleanly with exit code 0.
    EXPECT_EQ(server.wait(10s), 0);
}

// Owner routes of the server on threads and `key new` processes, all at
// once: every change that was acknowledged is in the file at the end.
TEST(SettingsLock, ConcurrentWritersLoseNothing) {
    testing::TestServer server(app_routes());
    const fs::path home = server.state().home;
    // Four threads adding 20 repos each make 80 server writes, and four threads running `key new`
    // six times each make 24 command-line writes, all against one settings file at once.
    constexpr int kThreads = 4, kAddsPerThread = 20, kProcesses = 4, kKeysPerProcess = 6;

    std::mutex mutex;
    std::set<std::string> added;                 // custom model repos the server acknowledged
    std::map<std::string, std::string> printed;  // key name -> key text the command printed
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAddsPerThread; ++i) {
                // The id comes from the name part, so that part must differ.
                const std::string repo = fmt::format("writer/model{}x{}", t, i);
                auto reply = testing::http_request(
                    server.port(), "POST", "/api/models/add",
                    {{"Content-Type", "application/json"}, {"x-bc-token", server.state().token}},
                    compact_json(Json{{"repo", repo}, {"role", "video"}}));
                // Only acknowledged adds are recorded; the count check below then requires all 80
                // to have succeeded.
                if (reply.status != 200) continue;
                std::lock_guard lock(mutex);
                added.insert(repo);
            }
        });
    for (int p = 0; p < kProcesses; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kKeysPerProcess; ++i) {
                const std::string name = fmt::format("p{}-{}", p, i);
                auto run = run_brindlecast(home, {"key", "new", name});
                std::smatch m;
                // A key counts only if the command exits 0 and prints exactly the name, a colon, a
                // space, "bc-", 32 lowercase hex digits and a newline.
                if (run.exit_code != 0 || !std::regex_match(run.out, m, std::regex(name + ": (bc-[0-9a-f]{32})\n")))
                    continue;
                std::lock_guard lock(mutex);
                printed[name] = m[1].str();
            }
        });
    for (auto& t : threads) t.join();

    EXPECT_EQ(added.size(), std::size_t{kThreads * kAddsPerThread});
    EXPECT_EQ(printed.size(), std::size_t{kProcesses * kKeysPerProcess});
    // Read after every writer has joined, so the file is in its final state.
    const Json settings = load_settings(home);
    std::set<std::string> stored_repos;
    for (const Json& e : settings.value("customModels", Json::array())) stored_repos.insert(e.value("repo", ""));
    for (const std::string& repo : added) EXPECT_TRUE(stored_repos.count(repo)) << repo;
    std::map<std::string, std::string> stored_keys;
    for (const Json& k : list_access_keys(home)) stored_keys[k.value("name", "")] = k.value("key", "");
    // stored_keys[name] inserts an empty string for a missing name, so a lost key shows as a
    // mismatch with "".
    for (const auto& [name, key] : printed) EXPECT_EQ(stored_keys[name], key) << name;
}

// The server's writers and the command line's in one process: threads of one
// process share the temporary file name, and still lose nothing.
TEST(SettingsLock, ThreadsOfOneProcessLoseNothing) {
    TempDir home;
    std::vector<std::thread> threads;
    // Each thread fills only its own slots t*8 to t*8+7, for example thread 3 fills 24 to 31, so
    // the vector needs no lock.
    std::vector<std::string> keys(64);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) keys[t * 8 + i] = create_access_key(home.path(), fmt::format("k{}-{}", t, i)).value();
        });
    for (auto& t : threads) t.join();
    std::set<std::string> stored;
    for (const Json& k : list_access_keys(home.path())) stored.insert(k.value("key", ""));
    // Set equality requires every key that was created to be stored and nothing else to be stored.
    EXPECT_EQ(stored, std::set<std::string>(keys.begin(), keys.end()));
}

// Keeps only the permission bits; a path that cannot be stat'ed gives 0, which fails any check
// against 0700 or 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// What the program makes in its home is for its user alone; a home made
// looser before is tightened at start.
TEST(HomeModes, FreshAndLooseHomesArePrivate) {
    // Two rounds: a home and uploads folder loosened to 0755 beforehand, and a home removed so the
    // program creates it afresh.
    for (bool loose : {false, true}) {
        SCOPED_TRACE(loose ? "loose home" : "fresh home");
        testing::ServerHome h;
        if (loose) {
            ::chmod(h.dir.path().c_str(), 0755);
            fs::create_directories(h.dir.path() / "uploads");
            ::chmod((h.dir.path() / "uploads").c_str(), 0755);
        } else {
            fs::remove_all(h.dir.path());
        }
        // The command line writes the home before the server starts, so files made by both are
        // checked.
        ASSERT_EQ(run_brindlecast(h.dir.path(), {"key", "new", "phone"}).exit_code, 0);
        BackgroundProgram server(h.serve_args(), {"BRINDLECAST_WORKER=1", "BRINDLECAST_QUIET=1"});
        ASSERT_TRUE(testing::eventually([&] { return h.answers(); }, 10s)) << server.err();
        // A 1x1 PNG.
        auto upload = testing::http_request(
            h.port, "POST", "/api/upload", {{"Content-Type", "application/json"}, {"x-bc-token", h.token()}},
            R"({"data": "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="})");
        ASSERT_EQ(upload.status, 200) << upload.body;
        const std::string id = Json::parse(upload.body)["id"];
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(10s), 0);

        const fs::path home = h.dir.path();
        EXPECT_EQ(mode_of(home), 0700u);
        for (const char* folder : {"models", "runtime", "uploads", "logs", "tools"})
            EXPECT_EQ(mode_of(home / folder), 0700u) << folder;
        // The lock file used by the settings writers is checked too and must be private like the
        // file it guards.
        for (const fs::path& file : {home / "settings.json", home / "settings.json.lock", home / "token",
                                    home / "logs" / "brindlecast.log", home / "uploads" / id})
            EXPECT_EQ(mode_of(file), 0600u) << file;
    }
}

}  // namespace
}  // namespace bc
