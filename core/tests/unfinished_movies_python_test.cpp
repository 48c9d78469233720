// A render cut short in each way the user can meet, with the real server and
// the real worker.py: no half-written movie stays in the outputs folder once
// the render has ended, nor after the server has started again.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "http_client.hpp"
#include "jobs/output_name.hpp"
#include "run_program.hpp"
#include "server_home.hpp"
#include "shape_picture.hpp"
#include "stand_in_worker.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProgram;
using testing::eventually;
using testing::http_request;
using testing::read_file;

// Walks the outputs folder at every depth and gathers each path whose file name
// unfinished_movie_name accepts. An error from the walk, such as a folder that does not exist,
// ends the loop quietly, so the caller gets only what was gathered up to then and an empty list
// when nothing could be read.
std::vector<fs::path> unfinished(const fs::path& outputs) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(outputs, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (unfinished_movie_name(it->path().filename().string())) out.push_back(it->path());
    return out;
}

// Scans /proc for folders whose names are all digits, since those are process ids. For each, it
// reads the command line, turns the NUL separators between its arguments into spaces, and looks
// for this home's runtime/worker.py path in it. It returns the first matching id, or 0 when none
// is found, which is what the ASSERT_GT in the test checks.
int worker_pid(const fs::path& home) {
    const std::string script = (home / "runtime" / "worker.py").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(script) != std::string::npos) return std::stoi(name);
    }
    return 0;
}

// The three ways a render is ended early, each tried in its own Scene.
enum class Cut { KillWorker, StopServer, Cancel };

// One server with its own home and outputs folder. The owner headers carry the token that every
// API call below needs.
struct Scene {
    testing::ServerHome h;
    testing::TempDir outputs;
    std::unique_ptr<BackgroundProgram> server;
    testing::HeaderList owner;

    // The runtime Python and the outputs setting are written before start(), so the server is
    // launched with this outputs folder already set.
    Scene() {
        testing::install_runtime_python(h.dir.path(), fmt::format("'{}'", testing::test_env_python()));
        EXPECT_TRUE(update_settings(h.dir.path(), [&](Json& s) { s["outputs"] = outputs.path().string(); }));
        start();
    }
    // Starting again replaces the previous BackgroundProgram and waits up to 10 s for the server
    // to answer. The owner headers are rebuilt from the token that h gives after the server
    // answers.
    void start() {
        server = std::make_unique<BackgroundProgram>(h.serve_args(), h.env());
        ASSERT_TRUE(eventually([&] { return h.answers(); }, 10s)) << server->err();
        owner = {{"x-bc-token", h.token()}, {"content-type", "application/json"}};
    }
    // Stops the server through its own API, not by signal, and expects a clean exit with code 0
    // within 20 s.
    void stop() {
        EXPECT_EQ(http_request(h.port, "POST", "/api/server/stop", owner).status, 200);
        EXPECT_EQ(server->wait(20s), 0) << h.log();
    }
    // Finds the job with this id in the job list. A reply that is not an array counts as no jobs,
    // and a missing job gives a null Json.
    Json job(const std::string& id) {
        Json list = h.get("/api/jobs", owner);
        for (const Json& j : list.is_array() ? list : Json::array())
            if (j.value("id", "") == id) return j;
        return nullptr;
    }
    // A long preview move, followed until the worker writes its movie.
    std::string start_render(const fs::path& picture, const fs::path& mask) {
        auto upload = http_request(h.port, "POST", "/api/upload", owner,
                                   Json{{"data", testing::base64(read_file(picture))}}.dump());
        EXPECT_EQ(upload.status, 200) << upload.body;
        // Two points for the move, 241 frames over 10 seconds: a render long enough to be cut
        // while its movie is still being written.
        const Json request = {{"image", Json::parse(upload.body)["id"]},
                              {"mask", "data:image/png;base64," + testing::base64(read_file(mask))},
                              {"path", {{460, 270}, {1270, 315}}},
                              {"frames", 241},
                              {"seconds", 10}};
        auto created = http_request(h.port, "POST", "/api/jobs", owner, request.dump());
        EXPECT_EQ(created.status, 200) << created.body;
        const std::string id = Json::parse(created.body).value("id", "");
        // Returns only once a half-written movie exists, so every cut lands in the middle of the
        // write.
        EXPECT_TRUE(eventually([&] { return !unfinished(outputs.path()).empty(); }, 120s))
            << h.log() << read_file(h.dir.path() / "logs" / "worker.log");
        return id;
    }
};

// The picture and mask are made once by the Python snippet and shared. Each cut then runs in a
// fresh Scene, which gives a fresh home, outputs folder and server.
TEST(UnfinishedMovies, NoneIsLeftWhateverCutTheRenderShort) {
    testing::TempDir work;
    const fs::path picture = work.path() / "picture.png", mask = work.path() / "mask.png";
    auto made = testing::run_program({testing::test_env_python(), "-c", testing::kMakeBoxPicture, picture.string(), mask.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    for (Cut cut : {Cut::KillWorker, Cut::StopServer, Cut::Cancel}) {
        // The trace shows the cut as a number: 0 for KillWorker, 1 for StopServer, 2 for Cancel.
        SCOPED_TRACE(static_cast<int>(cut));
        Scene s;
        const std::string id = s.start_render(picture, mask);
        // SIGKILL gives the worker no chance to clean up, so any removal of its temporary movie
        // has to come from the server once it marks the job failed.
        if (cut == Cut::KillWorker) {
            const int pid = worker_pid(s.h.dir.path());
            ASSERT_GT(pid, 0);
            ::kill(pid, SIGKILL);
            EXPECT_TRUE(eventually([&] { return s.job(id).value("status", "") == "failed"; }, 20s));
            // The server takes the dead worker's temporary movie away with the job's failure.
            EXPECT_TRUE(eventually([&] { return unfinished(s.outputs.path()).empty(); }, 1s))
                << unfinished(s.outputs.path()).size();
            s.stop();
        } else if (cut == Cut::StopServer) {
            // Stopping the server while the render runs must not leave the half-written movie
            // behind.
            s.stop();
            EXPECT_EQ(unfinished(s.outputs.path()), std::vector<fs::path>{}) << "the stop ended the render";
        } else {
            // The cancel goes through the API. The file check runs at once after the job reads
            // cancelled, with no wait.
            EXPECT_EQ(http_request(s.h.port, "POST", "/api/jobs/" + id + "/cancel", s.owner).status, 200);
            EXPECT_TRUE(eventually([&] { return s.job(id).value("status", "") == "cancelled"; }, 30s));
            // The worker takes its own temporary movie away.
            EXPECT_EQ(unfinished(s.outputs.path()), std::vector<fs::path>{});
            s.stop();
        }
        // Each cut is followed by a restart, which must also find no unfinished movie.
        s.start();
        EXPECT_EQ(unfinished(s.outputs.path()), std::vector<fs::path>{});
        // Only the stopped server's job is expected to run again. It gets 180 s to reach done, and
        // it must leave nothing half-written.
        if (cut == Cut::StopServer) {
            // The interrupted job runs again and finishes.
            EXPECT_TRUE(eventually([&] { return s.job(id).value("status", "") == "done"; }, 180s)) << s.h.log();
            EXPECT_EQ(unfinished(s.outputs.path()), std::vector<fs::path>{});
        }
        s.stop();
    }
}

}  // namespace
}  // namespace bc
