// `install` and `ready` from the command line: in this process when no
// server answers, through the running server's task when one does; and the
// model and disk subcommands as the executable runs them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "cli/install_commands.hpp"
#include "home/settings.hpp"
#include "models/choice.hpp"
#include "run_program.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "stand_in_models.hpp"
#include "stand_in_worker.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::ModelFile;
using testing::varied_bytes;

// Rewrites the port in the home's settings, which the commands below use to look for a running
// server. A free port means none answers; the test server's port means one does.
void use_port(const fs::path& home, std::uint16_t port) {
    Json settings = load_settings(home);
    settings["port"] = port;
    ASSERT_TRUE(testing::replace_settings(home, settings));
}

struct Published {
    testing::StandInModels stand;
    // 400,000 generated bytes, which the exact progress line below reports as 400 kB of 400 kB.
    ModelFile sam{"sam2.1_hiera_small.pt", varied_bytes(400'000)};
    Published() { stand.mirror("sam2.1-small", "facebook/sam2.1-hiera-small", "r1", {sam}); }
};

TEST(InstallCommand, InProcessWithoutAServer) {
    testing::ScopedEnv quiet("BRINDLECAST_QUIET", "1");
    testing::TempDir home;
    fs::create_directories(home.path() / "models");
    // No server answers on a free port, so the install must run in this process.
    use_port(home.path(), testing::free_port());
    Published p;

    ::testing::internal::CaptureStderr();
    Status s = run_install_command(home.path(), "sam2.1-small", false, p.stand.sources());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(model_installed(home.path(), "sam2.1-small"));
    EXPECT_EQ(err.find("sent to the running server"), std::string::npos);
    EXPECT_NE(err.find("  sam2.1-small: done: 400 kB of 400 kB (100%)\n"), std::string::npos) << err;

    // Get ready: the runtime is there, only the fill model is missing.
    testing::install_runtime_python(home.path(), testing::stand_in_worker_command());
    // A directory holding a model.json is all these checks need to count a default model as
    // installed.
    for (const char* id : {"wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-4b"}) {
        fs::create_directories(home.path() / "models" / id);
        testing::write_file(home.path() / "models" / id / "model.json", "{}");
    }
    // The fill model is mirrored only now, after the first install, under its own revision.
    p.stand.mirror("big-lama", "fashn-ai/LaMa", "r2", {{"big-lama.pt", varied_bytes(1000)}});
    ::testing::internal::CaptureStderr();
    // The sources are passed again because no server answers, so the ready command also runs in
    // this process.
    Status ready = run_ready_command(home.path(), p.stand.sources());
    const std::string ready_err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ready) << ready.error();
    // Only the first and last lines of the output are checked; what lies between may vary.
    EXPECT_TRUE(ready_err.starts_with("downloading LaMa\n")) << ready_err;
    EXPECT_TRUE(ready_err.ends_with("everything is ready\n")) << ready_err;
    EXPECT_TRUE(model_installed(home.path(), "big-lama"));
}

TEST(InstallCommand, ThroughTheRunningServer) {
    Published p;
    testing::TestServer server{app_routes()};
    server.state().sources = p.stand.sources();
    const fs::path home = server.state().home;
    fs::create_directories(home / "models");
    use_port(home, server.port());
    // Slow enough for the follower to see the task running.
    p.stand.fault("/models/sam2.1-small/r1/sam2.1_hiera_small.pt", Json{{"rate", 200'000}});

    ::testing::internal::CaptureStderr();
    // With a server answering on the configured port, the output starts with the task id it was
    // sent as. It then shows the task's progress lines, and the model ends up installed in the
    // server's home.
    Status s = run_install_command(home, "sam2.1-small", false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(err.starts_with("sent to the running server (task t")) << err;
    EXPECT_NE(err.find("\n  install sam2.1-small: "), std::string::npos) << err;
    EXPECT_TRUE(model_installed(home, "sam2.1-small"));

    ::testing::internal::CaptureStderr();
    // An unknown model id comes back with the server's error text. The captured stderr is
    // discarded because only the returned error is checked.
    Status refused = run_install_command(home, "nope", true);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "nope is not a brindlecast model");

    // With everything installed, get ready runs as a task that just says so.
    for (const char* id : {"wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-4b", "big-lama"}) {
        fs::create_directories(home / "models" / id);
        testing::write_file(home / "models" / id / "model.json", "{}");
    }
    testing::install_runtime_python(home, testing::stand_in_worker_command());
    ::testing::internal::CaptureStderr();
    // The ready command is also handed to the server as a task, even though nothing is left to
    // fetch.
    Status ready = run_ready_command(home);
    const std::string ready_err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ready) << ready.error();
    EXPECT_TRUE(ready_err.starts_with("sent to the running server (task t")) << ready_err;
}

// Each case runs the built executable against a home whose port has no server. Only the start of
// stdout and the end of stderr are compared, so sizes, free space and paths past those prefixes
// may vary.
TEST(ModelCommands, AsTheExecutableRunsThem) {
    testing::TempDir home;
    use_port(home.path(), testing::free_port());
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out_start;
        std::string err;
    };
    const Case cases[] = {
        {{"install", "nope"}, 1, "", "error: nope is not a brindlecast model (`brindlecast models` lists them)\n"},
        {{"remove", "nope"}, 1, "", "error: nope is not a brindlecast model\n"},
        {{"remove", "big-lama"}, 0, "removed big-lama\n", ""},
        {{"models"}, 0, "video:\n  wan2.2-ti2v-5b                    34.2 GB  Wan 2.2 TI2V-5B\n", ""},
        {{"space"}, 0, "free on this disk: ", ""},
        {{"clean", "cache"}, 0, "freed 0 B\n", ""},
        {{"models-dir", "relative"}, 1, "",
         "error: give a full path, like " + platform::example_full_path("brindlecast-models") + "\n"},
        {{"models-dir"}, 0, (home.path() / "models").string() + "\n  /", ""},
    };
    // A failed case names its first argument and shows the captured output, to tell the cases
    // apart.
    for (const Case& c : cases) {
        auto run = testing::run_brindlecast(home, c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << run.err;
        EXPECT_TRUE(run.out.starts_with(c.out_start)) << c.args[0] << ": " << run.out;
        // An empty expected err skips the stderr check; it does not require stderr to be empty.
        if (!c.err.empty()) { EXPECT_TRUE(run.err.ends_with(c.err)) << c.args[0] << ": " << run.err; }
    }
}

TEST(ModelCommands, MovingRefusedWhileAServerAnswers) {
    testing::TestServer server{app_routes()};
    const fs::path home = server.state().home;
    use_port(home, server.port());
    // The move target sits beside the home. Because a server answers, the command must fail before
    // creating the target at all.
    auto run = testing::run_brindlecast(home, {"models-dir", (home.parent_path() / "elsewhere").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("a brindlecast server is running"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(home.parent_path() / "elsewhere"));
}

}  // namespace
}  // namespace bc
