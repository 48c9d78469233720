// The install, reinstall and get-ready routes on the real server, installing
// from the stand-in mirror; a stand-in worker shows what the routes stop.

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "http_client.hpp"
#include "models/choice.hpp"
#include "server/app_state.hpp"
#include "stand_in_models.hpp"
#include "stand_in_worker.hpp"
#include "task_wait.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ModelFile;
using testing::varied_bytes;

struct InstallServer {
    testing::StandInModels stand;
    // Members are set up in declaration order. home and owner read the server's state, so the
    // server must come before them.
    testing::TestServer server{testing::app_routes_with_worker_start()};
    fs::path home = server.state().home;
    // The header carries the server's token, which marks a request as the owner's. Requests
    // without it, or with only an access key, are refused by the owner-only routes.
    testing::HeaderList owner{{"x-bc-token", server.state().token}};

    InstallServer() {
        server.state().sources = stand.sources();
        // A stall ends a download quickly, so a test can hold a task running.
        server.state().sources.test.stall_timeout = std::chrono::seconds(2);
        testing::install_runtime_python(home, testing::stand_in_worker_command());
        // The worker is given a free port before any test starts it.
        server.state().worker->port = testing::free_port();
    }
    testing::HttpReply post(std::string_view path, const testing::HeaderList& headers) {
        return testing::http_request(server.port(), "POST", path, headers);
    }
    // A route that starts a task must answer 200 with a body holding only the task id. Any other
    // status or extra member fails the test; a missing id gives an empty string.
    std::string task_of(const testing::HttpReply& reply) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        Json body = parse_json(reply.body).value();
        EXPECT_EQ(body.size(), 1u);
        return body.value("task", "");
    }
    // Polls the server's task table for up to 30 seconds and returns the task's record as the wait
    // left it.
    Json wait(const std::string& id) { return testing::wait_for_task(*server.state().tasks, id, 30s); }
    std::string log() const { return testing::read_file(home / "logs" / "brindlecast.log"); }
    std::int64_t start_worker() {
        auto reply = post("/test/worker", owner);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parse_json(reply.body).value()["pid"];
    }
    // A small stand-in for a catalog model at the mirror.
    ModelFile publish(const std::string& id, const std::string& repo, std::uint32_t seed = 5) {
        // The seed varies the generated bytes, so models published in one test differ from each
        // other.
        ModelFile f{"weights.bin", varied_bytes(200'000, seed)};
        stand.mirror(id, repo, "r1", {f});
        return f;
    }
};

// Gives the error member of a JSON reply, or an empty string when there is none. The body must
// parse.
std::string error_of(const testing::HttpReply& reply) { return parse_json(reply.body).value().value("error", ""); }

TEST(InstallRoute, RunsToDoneWithProgressAndRefusesASecondWhileRunning) {
    InstallServer s;
    const ModelFile sam{"sam2.1_hiera_small.pt", varied_bytes(300'000)};
    s.stand.mirror("sam2.1-small", "facebook/sam2.1-hiera-small", "r1", {sam});
    const std::string file_path = "/models/sam2.1-small/r1/sam2.1_hiera_small.pt";
    // The file stalls after its first 1000 bytes, as the resumed range below shows. With the 2 s
    // stall timeout, the first task stays running long enough to refuse the duplicates, and then
    // it fails.
    s.stand.fault(file_path, Json{{"stall", 1000}});

    const std::string first = s.task_of(s.post("/api/models/sam2.1-small/install", s.owner));
    // While the first task runs, both a second install and a reinstall of the same model are
    // refused with the same error.
    auto again = s.post("/api/models/sam2.1-small/install", s.owner);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(error_of(again), "sam2.1-small is already downloading");
    auto repair = s.post("/api/models/sam2.1-small/reinstall", s.owner);
    EXPECT_EQ(error_of(repair), "sam2.1-small is already downloading");

    Json failed = s.wait(first);
    EXPECT_EQ(failed["label"], "install sam2.1-small");
    EXPECT_EQ(failed["status"], "failed");
    const std::string error = failed["error"];
    // The failure text ends with a hint that starting again resumes. The same text is written to
    // the log under the task's label.
    EXPECT_TRUE(error.ends_with("(start again to resume)")) << error;
    EXPECT_NE(s.log().find(fmt::format("install sam2.1-small failed: {}", error)), std::string::npos) << s.log();

    s.stand.clear_faults();
    // With the faults cleared, a new task resumes from the bytes the failed one kept. Its done and
    // total still equal the whole file size, not just the part fetched.
    const std::string second = s.task_of(s.post("/api/models/sam2.1-small/install", s.owner));
    Json done = s.wait(second);
    EXPECT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["done"], sam.bytes.size());
    EXPECT_EQ(done["total"], sam.bytes.size());
    EXPECT_EQ(done["what"], "sam2.1-small: done");
    EXPECT_TRUE(model_installed(s.home, "sam2.1-small"));
    // The resumed download asked for the rest only.
    EXPECT_EQ(s.stand.requests().back()["range"], "bytes=1000-");

    // Installed already: a task that ends at once, nothing fetched.
    const std::size_t before = s.stand.requests().size();
    // Installing a model that is already there gives a task that ends done with no request to the
    // mirror.
    EXPECT_EQ(s.wait(s.task_of(s.post("/api/models/sam2.1-small/install", s.owner)))["status"], "done");
    EXPECT_EQ(s.stand.requests().size(), before);
}

TEST(InstallRoute, RefusalsAndTheWorkerStop) {
    InstallServer s;
    // An access key for a named guest. With that key, or with no credentials at all, each
    // owner-only route answers 403, starts no task and leaves the worker running.
    auto key = create_access_key(s.home, "friend");
    ASSERT_TRUE(key);
    const std::int64_t pid = s.start_worker();
    ASSERT_TRUE(testing::process_exists(pid));

    for (const char* route : {"/api/models/sam2.1-small/install", "/api/models/sam2.1-small/reinstall", "/api/ready"}) {
        for (const testing::HeaderList& who : {testing::HeaderList{{"x-bc-key", *key}}, testing::HeaderList{}}) {
            auto reply = s.post(route, who);
            EXPECT_EQ(reply.status, 403) << route;
            EXPECT_EQ(error_of(reply), "only on this computer (the owner)");
        }
    }
    EXPECT_TRUE(testing::process_exists(pid));
    EXPECT_TRUE(s.server.state().tasks->snapshot().empty());

    // An unknown model is refused with 400 and the worker keeps running.
    auto unknown = s.post("/api/models/nope/install", s.owner);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(error_of(unknown), "nope is not a brindlecast model");
    EXPECT_TRUE(testing::process_exists(pid));

    // A reinstall stops the worker even when it is then refused.
    auto refused = s.post("/api/models/nope/reinstall", s.owner);
    EXPECT_EQ(error_of(refused), "nope is not a brindlecast model");
    // The worker is stopped before the refusal, so its exit is polled up to 50 times, 100 ms
    // apart, five seconds in all.
    for (int i = 0; i < 50 && testing::process_exists(pid); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(testing::process_exists(pid));
}

TEST(ReadyRoute, InstallsTheMissingDefaultsInOrderAndStopsAtTheFirstFailure) {
    InstallServer s;
    // Only two of the defaults are published. The third install the ready task tries finds nothing
    // at the mirror, and the task fails there.
    s.publish("wan2.2-ti2v-5b", "Wan-AI/Wan2.2-TI2V-5B-Diffusers", 1);
    s.publish("z-image-turbo", "Tongyi-MAI/Z-Image-Turbo", 2);
    // qwen3-vl-8b is not at the mirror: the third install fails.
    const std::int64_t pid = s.start_worker();

    Json done = s.wait(s.task_of(s.post("/api/ready", s.owner)));
    // By the time the task ends, the worker has been stopped.
    EXPECT_FALSE(testing::process_exists(pid));
    EXPECT_EQ(done["label"], "get ready");
    EXPECT_EQ(done["status"], "failed");
    const std::string unavailable = fmt::format("Qwen3-VL-8B-Instruct is not available from {} right now; try again later",
                                                s.stand.sources().mirror);
    EXPECT_EQ(done["error"], unavailable);
    // Each model the task attempts adds one line, in order, including the one that failed. The
    // sizes come from the catalog, not from the small files at the mirror.
    EXPECT_EQ(done["lines"], Json::array({"downloading Wan 2.2 TI2V-5B (34.2 GB)",
                                          "downloading Z-Image-Turbo (32.8 GB)",
                                          "downloading Qwen3-VL-8B-Instruct (17.5 GB)"}));
    EXPECT_TRUE(model_installed(s.home, "wan2.2-ti2v-5b"));
    EXPECT_TRUE(model_installed(s.home, "z-image-turbo"));
    EXPECT_NE(s.log().find("get ready failed: " + unavailable), std::string::npos);
    EXPECT_NE(s.log().find("get ready: downloading Wan 2.2 TI2V-5B (34.2 GB)"), std::string::npos);
    // No request reached the mirror for models that come after the failure in the order.
    for (const Json& r : s.stand.requests()) {
        EXPECT_EQ(r["path"].get<std::string>().find("sam2.1"), std::string::npos);
        EXPECT_EQ(r["path"].get<std::string>().find("big-lama"), std::string::npos);
    }
}

TEST(ReadyRoute, NothingMissingEndsDoneWithOneLine) {
    InstallServer s;
    for (const char* id : {"wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-4b", "sam2.1-large", "big-lama"}) {
        fs::create_directories(s.home / "models" / id);
        testing::write_file(s.home / "models" / id / "model.json", "{}");
    }
    bool asked = false;
    // The free-space probe records whether it was called. When nothing is missing the task ends
    // without asking, so a zero answer can never refuse it.
    s.server.state().sources.free_space = [&](const fs::path&) {
        asked = true;
        return std::optional<std::uint64_t>(0);
    };
    Json done = s.wait(s.task_of(s.post("/api/ready", s.owner)));
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["lines"], Json::array({"everything is ready"}));
    // Nothing was downloaded, so total stays 0 and no what member is set.
    EXPECT_EQ(done["total"], 0);
    EXPECT_FALSE(done.contains("what"));
    EXPECT_FALSE(asked);
}

TEST(ReadyRoute, RefusesWithoutRoomAndWhileRunning) {
    InstallServer s;
    // Everything but the video model is installed: it needs 34.2 GB plus the margin.
    for (const char* id : {"z-image-turbo", "qwen3-vl-4b", "sam2.1-large", "big-lama"}) {
        fs::create_directories(s.home / "models" / id);
        testing::write_file(s.home / "models" / id / "model.json", "{}");
    }
    // One byte short of need plus margin (36,199,999,999) is refused, and the message rounds it to
    // 36.2 GB. Exactly need plus margin is accepted below, so the rule is free >= need + margin.
    const std::uint64_t need = 34'200'000'000, margin = 2'000'000'000;
    s.server.state().sources.free_space = [&](const fs::path&) { return std::optional<std::uint64_t>(need + margin - 1); };
    auto refused = s.post("/api/ready", s.owner);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused),
              fmt::format("the models need about 34.2 GB and {} has 36.2 GB free: Models → Space, or choose another "
                          "place for the models",
                          (s.home / "models").string()));
    // A refusal for lack of room creates no task at all.
    EXPECT_TRUE(s.server.state().tasks->snapshot().empty());

    s.server.state().sources.free_space = [&](const fs::path&) { return std::optional<std::uint64_t>(need + margin); };
    s.publish("wan2.2-ti2v-5b", "Wan-AI/Wan2.2-TI2V-5B-Diffusers");
    // Stalling the model's first metadata fetch keeps the ready task running, so the second
    // request finds it busy. The stall later makes the task fail.
    s.stand.fault("/models/wan2.2-ti2v-5b/latest.json", Json{{"stall", 1}});
    const std::string id = s.task_of(s.post("/api/ready", s.owner));
    auto busy = s.post("/api/ready", s.owner);
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(error_of(busy), "already getting ready");
    EXPECT_EQ(s.wait(id)["status"], "failed");
}

}  // namespace
}  // namespace bc
