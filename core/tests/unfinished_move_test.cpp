// A server killed outright in the middle of moving the models folder: the
// next start shows the move that did not finish, still finds the models it
// had moved, and running the move again finishes it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "http_client.hpp"
#include "json_text.hpp"
#include "platform/drives.hpp"
#include "run_program.hpp"
#include "server_home.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProgram;
using testing::eventually;

const std::set<std::string> kModels = {"big-lama", "qwen3-vl-4b", "sam2.1-small"};

// The copy of a model waits at its "stream.bin", a named pipe, until the test writes it: so the
// test decides how far the move gets.
void pipe_model(const fs::path& models, const std::string& id) {
    fs::create_directories(models / id);
    testing::write_file(models / id / "model.json", "{}");
    ASSERT_EQ(::mkfifo((models / id / "stream.bin").c_str(), 0600), 0);
}

void let_copy_through(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << fifo;
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
}

// The model whose copy has begun in `target`, if any.
std::optional<std::string> being_copied(const fs::path& target) {
    for (const std::string& id : kModels)
        if (fs::exists(target / fmt::format(".{}.moving", id))) return id;
    return std::nullopt;
}

struct MoveServer {
    testing::ServerHome h;
    testing::TempDir outputs;
    fs::path target = h.dir.path().parent_path() / fmt::format("{}-moved", h.dir.path().filename().string());
    fs::path models;
    std::optional<BackgroundProgram> server;

    ~MoveServer() {
        server.reset();
        std::error_code ec;
        fs::remove_all(target, ec);
        fs::remove_all(models.parent_path(), ec);
    }
    void start() {
        server.emplace(h.serve_args(), h.env());
        ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << server->err();
    }
    Json state() const { return h.get("/api/state", {{"x-bc-token", h.token()}}); }
    testing::HttpReply post(const std::string& path, const Json& body) const {
        return testing::http_request(h.port, "POST", path,
                                     {{"x-bc-token", h.token()}, {"content-type", "application/json"}}, body.dump());
    }
    std::set<std::string> installed() const {
        std::set<std::string> ids;
        const Json shown = state();
        for (const Json& m : shown["models"])
            if (m.value("installed", false)) ids.insert(m.value("id", ""));
        return ids;
    }
};

TEST(UnfinishedMove, AKilledMoveIsShownItsModelsAreFoundAndRunningItAgainFinishesIt) {
    MoveServer s;
    // The copy goes across filesystems, model by model; /dev/shm is the other one.
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec) || platform::same_volume("/dev/shm", s.h.dir.path()))
        GTEST_SKIP() << "no second filesystem to copy to";
    s.models = fs::path("/dev/shm") / fmt::format("bc-unfinished-move-{}", ::getpid()) / "models";
    for (const std::string& id : kModels) pipe_model(s.models, id);
    ASSERT_TRUE(testing::replace_settings(s.h.dir.path(), Json{{"modelsDir", s.models.string()},
                                                                 {"outputs", s.outputs.path().string()}}));
    s.start();
    EXPECT_EQ(s.installed(), kModels);
    EXPECT_TRUE(s.state()["modelsMove"].is_null());

    auto started = s.post("/api/models/location", Json{{"path", s.target.string()}});
    ASSERT_EQ(started.status, 200) << started.body;
    // The first model copies through; the server dies while the second one copies.
    std::optional<std::string> first, second;
    ASSERT_TRUE(eventually([&] { return (first = being_copied(s.target)).has_value(); }, 10s));
    let_copy_through(s.models / *first / "stream.bin");
    ASSERT_TRUE(eventually([&] { return fs::exists(s.target / *first / "model.json"); }, 10s));
    ASSERT_TRUE(eventually(
        [&] {
            second = being_copied(s.target);
            return second && *second != *first;
        },
        10s));
    s.server->signal(SIGKILL);
    EXPECT_EQ(s.server->wait(10s), 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(s.models / *first));

    // The next start says so, in the log and in the state, and finds every model where it is.
    s.start();
    const std::string unfinished = "a move to " + s.target.string() + " did not finish";
    EXPECT_NE(s.h.log().find("models: " + unfinished + "; move the models to " + s.target.string() +
                             " again to finish it"),
              std::string::npos)
        << s.h.log();
    const Json move = s.state()["modelsMove"];
    EXPECT_EQ(move, (Json{{"to", s.target.string()},
                          {"text", unfinished},
                          {"finish", "move the models to " + s.target.string() + " again to finish it"}}));
    EXPECT_EQ(s.installed(), kModels);
    EXPECT_EQ(s.state()["modelsDir"], s.models.string());

    // Another folder waits; the same one finishes the move.
    auto elsewhere = s.post("/api/models/location", Json{{"path", (s.target.parent_path() / "elsewhere").string()}});
    EXPECT_EQ(elsewhere.status, 400);
    EXPECT_EQ(Json::parse(elsewhere.body)["error"], unfinished + ": move the models to " + s.target.string() +
                                                        " again to finish it before choosing another folder");
    for (const std::string& id : kModels) {
        if (!fs::exists(s.models / id)) continue;
        fs::remove(s.models / id / "stream.bin");
        testing::write_file(s.models / id / "stream.bin", "abc");
    }
    auto finish = s.post("/api/models/location", Json{{"path", s.target.string()}});
    ASSERT_EQ(finish.status, 200) << finish.body;
    ASSERT_TRUE(eventually([&] { return s.state()["modelsMove"].is_null(); }, 20s)) << s.h.log();
    EXPECT_EQ(s.state()["modelsDir"], s.target.string());
    EXPECT_EQ(s.installed(), kModels);
    for (const std::string& id : kModels) {
        EXPECT_EQ(testing::read_file(s.target / id / "stream.bin"), "abc") << id;
        EXPECT_FALSE(fs::exists(s.target / fmt::format(".{}.moving", id))) << id;
    }
}

}  // namespace
}  // namespace bc
