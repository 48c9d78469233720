// The disk routes on the real server: the space report, cleaning, removing,
// moving the models folder and the drive list. A stand-in worker in the
// worker slot shows which routes stop it.

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "home/home.hpp"
#include "home/settings.hpp"
#include "http_client.hpp"
#include "models/space.hpp"
#include "run_program.hpp"
#include "server/app_state.hpp"
#include "stand_in_worker.hpp"
#include "task_wait.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real server whose routes can start a worker, and holds the home, its models folder, the
// owner's token headers and an access key for a non-owner named "friend".
struct DiskServer {
    testing::TestServer server{testing::app_routes_with_worker_start()};
    fs::path home = server.state().home;
    fs::path models = home / "models";
    // The owner is recognised by the server's own token; a key holder sends x-bc-key instead.
    testing::HeaderList owner{{"x-bc-token", server.state().token}};
    testing::HeaderList json_owner{{"x-bc-token", server.state().token}, {"content-type", "application/json"}};
    std::string key;

    DiskServer() {
        // Puts the worker command into the home's runtime before any test starts a worker.
        testing::install_runtime_python(home, testing::stand_in_worker_command());
        // A free port keeps the worker from clashing with other listeners.
        server.state().worker->port = testing::free_port();
        // .value() throws if the key cannot be made, so the fixture fails before any test runs.
        key = create_access_key(home, "friend").value();
        fs::create_directories(models);
        fs::create_directories(home / "uploads");
    }
    testing::HttpReply post(std::string_view path, const testing::HeaderList& headers, std::string_view body = {}) {
        return testing::http_request(server.port(), "POST", path, headers, body);
    }
    testing::HttpReply get(std::string_view path, const testing::HeaderList& headers) {
        return testing::http_request(server.port(), "GET", path, headers);
    }
    // Starts a worker through /test/worker and returns its pid from the JSON answer. EXPECT is
    // used because gtest's ASSERT cannot be used in a function that returns a value.
    std::int64_t start_worker() {
        auto reply = post("/test/worker", owner);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parse_json(reply.body).value()["pid"];
    }
    // Polls for up to 5 seconds, since the process may still exist when the route that stops it
    // has already answered.
    bool worker_gone(std::int64_t pid) {
        return testing::eventually([&] { return !testing::process_exists(pid); }, 5s);
    }
    // Installs a model of one 1000-byte w.bin, with a manifest that lists the file and its size,
    // so removing the model frees at least 1000 bytes.
    void install(const std::string& id) {
        fs::create_directories(models / id);
        testing::write_file(models / id / "w.bin", std::string(1000, 'w'));
        testing::write_file(models / id / "model.json",
                            Json{{"files", Json::array({Json{{"path", "w.bin"}, {"size", 1000}}})}}.dump());
    }
};

// value() throws when the body is not JSON, so a non-JSON answer fails the test there.
Json body_of(const testing::HttpReply& reply) { return parse_json(reply.body).value(); }
// Gives "" when the answer has no "error" member.
std::string error_of(const testing::HttpReply& reply) { return body_of(reply).value("error", ""); }

// A key holder gets 403 on every disk route, and the worker started before keeps running, so the
// refusal comes before anything is stopped.
TEST(SpaceRoutes, OwnerOnly) {
    DiskServer s;
    const std::int64_t pid = s.start_worker();
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/api/space"},          {"GET", "/api/drives"},          {"POST", "/api/space/clean"},
        {"POST", "/api/models/big-lama/remove"}, {"POST", "/api/models/location"},
    };
    for (const auto& [method, path] : routes) {
        testing::HeaderList who = {{"x-bc-key", s.key}, {"content-type", "application/json"}};
        auto reply = testing::http_request(s.server.port(), method, path, who,
                                           std::string_view(method) == "POST" ? "{}" : "");
        EXPECT_EQ(reply.status, 403) << path;
        EXPECT_EQ(error_of(reply), "only on this computer (the owner)") << path;
    }
    EXPECT_TRUE(testing::process_exists(pid));
}

TEST(SpaceRoutes, ReportAndDrives) {
    DiskServer s;
    s.install("big-lama");
    testing::write_file(s.home / "uploads" / "a.png", "12345");
    auto reply = s.get("/api/space", s.owner);
    ASSERT_EQ(reply.status, 200);
    // The route must answer what space_report gives for the same home. "free" is dropped because
    // free space can change between the two reads.
    Json got = body_of(reply), want = space_report(s.home);
    got.erase("free"), want.erase("free");
    EXPECT_EQ(got, want);
    // The 5-byte a.png is all that is in uploads.
    EXPECT_EQ(got["uploads"], 5);

    auto drives = s.get("/api/drives", s.owner);
    ASSERT_EQ(drives.status, 200);
    Json d = body_of(drives);
    // With no models folder chosen, the current and the default folder are both home/models.
    EXPECT_EQ(d["chosen"], false);
    EXPECT_EQ(d["current"], s.models.string());
    EXPECT_EQ(d["default"], s.models.string());
    ASSERT_TRUE(d["drives"].is_array());
    EXPECT_EQ(d["drives"][0]["path"], "/");
}

TEST(SpaceRoutes, CleaningStopsTheWorkerOnlyForRuntimeAndUnused) {
    DiskServer s;
    std::int64_t pid = s.start_worker();
    // A wrong case ("Partial"), a missing member, an array and a number are all refused with the
    // same list of choices.
    for (const char* body : {R"({"what": "Partial"})", "{}", "[]", R"({"what": 5})"}) {
        auto reply = s.post("/api/space/clean", s.json_owner, body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(error_of(reply), "clean: partial, cache, uploads, runtime or unused") << body;
    }
    auto cache = s.post("/api/space/clean", s.json_owner, R"({"what": "cache"})");
    EXPECT_EQ(cache.status, 200);
    // Cleaning the cache frees 0 bytes here and leaves the worker running.
    EXPECT_EQ(body_of(cache), (Json{{"freed", 0}}));
    EXPECT_TRUE(testing::process_exists(pid));

    // While a setup task runs, cleaning the runtime is refused, and the worker is left alone.
    const std::string setup = s.server.state().tasks->start("setup");
    auto busy = s.post("/api/space/clean", s.json_owner, R"({"what": "runtime"})");
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(error_of(busy), "the setup is running");
    EXPECT_TRUE(testing::process_exists(pid));
    s.server.state().tasks->finish(setup, std::nullopt);

    // Staging folders of a running install are not leftovers.
    testing::write_file(s.models / ".brindlecast-models", "m");
    const std::string install = s.server.state().tasks->start("install big-lama");
    auto partial = s.post("/api/space/clean", s.json_owner, R"({"what": "partial"})");
    EXPECT_EQ(partial.status, 400);
    EXPECT_EQ(error_of(partial), "wait for the downloads to finish first");
    EXPECT_TRUE(fs::exists(s.models / ".brindlecast-models"));
    s.server.state().tasks->finish(install, std::nullopt);
    EXPECT_EQ(body_of(s.post("/api/space/clean", s.json_owner, R"({"what": "partial"})")), (Json{{"freed", 1}}));

    s.install("sam2.1-small");
    s.install("sam2.1-large");  // the active one
    // Cleaning unused models removes sam2.1-small, frees at least its 1000-byte w.bin, keeps
    // sam2.1-large and stops the worker.
    auto unused = s.post("/api/space/clean", s.json_owner, R"({"what": "unused"})");
    EXPECT_EQ(unused.status, 200);
    EXPECT_GE(body_of(unused)["freed"].get<std::uint64_t>(), 1000u);
    EXPECT_TRUE(s.worker_gone(pid));
    EXPECT_FALSE(fs::exists(s.models / "sam2.1-small"));
    EXPECT_TRUE(fs::exists(s.models / "sam2.1-large"));

    pid = s.start_worker();
    // Cleaning the runtime stops the new worker and deletes runtime/venv.
    EXPECT_EQ(s.post("/api/space/clean", s.json_owner, R"({"what": "runtime"})").status, 200);
    EXPECT_TRUE(s.worker_gone(pid));
    EXPECT_FALSE(fs::exists(s.home / "runtime" / "venv"));
}

TEST(SpaceRoutes, RemovingAModel) {
    DiskServer s;
    s.install("big-lama");
    std::int64_t pid = s.start_worker();
    const std::string install = s.server.state().tasks->start("install big-lama");
    // Removing a model whose install task is running is refused, and its manifest stays.
    auto busy = s.post("/api/models/big-lama/remove", s.owner);
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(error_of(busy), "big-lama is downloading: wait for it to finish first");
    EXPECT_TRUE(fs::exists(s.models / "big-lama" / "model.json"));
    // Ends the install with the error text "cut".
    s.server.state().tasks->finish(install, "cut");

    auto unknown = s.post("/api/models/nope/remove", s.owner);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(error_of(unknown), "nope is not a brindlecast model");
    EXPECT_TRUE(s.worker_gone(pid));  // stopped whatever the id

    pid = s.start_worker();
    auto removed = s.post("/api/models/big-lama/remove", s.owner);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(body_of(removed), (Json{{"ok", true}}));
    EXPECT_TRUE(s.worker_gone(pid));
    EXPECT_FALSE(fs::exists(s.models / "big-lama"));
}

TEST(SpaceRoutes, MovingTheModelsFolder) {
    DiskServer s;
    s.install("big-lama");
    s.install("sam2.1-small");
    // A sibling of the home, e.g. /tmp/h1 gives /tmp/h1-moved, so it lies outside the home and
    // needs its own cleanup.
    const fs::path target = s.home.parent_path() / fmt::format("{}-moved", s.home.filename().string());
    // Deletes the target even when an ASSERT ends the test early; the error_code form does not
    // throw.
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{target};
    // The path is padded with spaces and a newline; the settings later hold it as target.string(),
    // so the route trims it.
    const std::string body = Json{{"path", "  " + target.string() + "\n"}}.dump();

    // Any running install blocks a move, and nothing is created at the target.
    const std::string install = s.server.state().tasks->start("install qwen3-vl-4b");
    auto busy = s.post("/api/models/location", s.json_owner, body);
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(error_of(busy), "wait for the downloads to finish first");
    EXPECT_FALSE(fs::exists(target));
    s.server.state().tasks->finish(install, std::nullopt);

    auto refused = s.post("/api/models/location", s.json_owner, R"({"path": "relative"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused), "give a full path, like " + platform::example_full_path("brindlecast-models"));

    // A move answers at once with a task id. The task, labelled "move models", must end done with
    // done equal to total. It must stop the worker, store the target as modelsDir, copy each
    // model's bytes, delete the old folders and log the new place.
    const std::int64_t pid = s.start_worker();
    auto started = s.post("/api/models/location", s.json_owner, body);
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = body_of(started)["task"];
    Json task = testing::wait_for_task(*s.server.state().tasks, id, 30s);
    EXPECT_EQ(task["label"], "move models");
    EXPECT_EQ(task["status"], "done") << task.dump();
    EXPECT_EQ(task["done"], task["total"]);
    EXPECT_TRUE(s.worker_gone(pid));
    EXPECT_EQ(load_settings(s.home)["modelsDir"], target.string());
    for (const char* m : {"big-lama", "sam2.1-small"}) {
        EXPECT_EQ(testing::read_file(target / m / "w.bin"), std::string(1000, 'w'));
        EXPECT_FALSE(fs::exists(s.models / m));
    }
    EXPECT_NE(testing::read_file(s.home / "logs" / "brindlecast.log").find("models are now in " + target.string()),
              std::string::npos);

    // While a move runs, installs and removals wait.
    const std::string move = s.server.state().tasks->start("move models");
    EXPECT_EQ(error_of(s.post("/api/models/big-lama/install", s.owner)),
              "the models folder is being moved; try again when that is done");
    EXPECT_EQ(error_of(s.post("/api/models/big-lama/remove", s.owner)),
              "the models folder is being moved; try again when that is done");
    EXPECT_EQ(error_of(s.post("/api/models/location", s.json_owner, body)), "wait for the downloads to finish first");
    // A refused second move has made nothing.
    const fs::path second = s.home.parent_path() / fmt::format("{}-second", s.home.filename().string());
    // A refused move creates nothing at its target either.
    EXPECT_EQ(error_of(s.post("/api/models/location", s.json_owner, Json{{"path", second.string()}}.dump())),
              "wait for the downloads to finish first");
    EXPECT_FALSE(fs::exists(second));
    s.server.state().tasks->finish(move, std::nullopt);

    // The uploads folder is emptied by cleaning: the models may not go there.
    const fs::path uploads = s.home / "uploads" / "models";
    // A folder inside uploads is refused with both paths named, and it is not created.
    auto into_uploads = s.post("/api/models/location", s.json_owner, Json{{"path", uploads.string()}}.dump());
    EXPECT_EQ(into_uploads.status, 400);
    EXPECT_EQ(error_of(into_uploads), uploads.string() + " is inside " + (s.home / "uploads").string() +
                                          ", the uploaded pictures' folder, which cleaning empties: choose a folder "
                                          "outside it");
    EXPECT_FALSE(fs::exists(uploads));
    // Nor may a path that a NUL would cut short.
    auto cut = s.post("/api/models/location", s.json_owner, R"({"path": "/tmp/x\u0000y"})");
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(error_of(cut), "the path has a control character in it");
}

}  // namespace
}  // namespace bc
