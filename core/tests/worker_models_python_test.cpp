// Jobs with models installed, through the real server and the real worker.py
// with tiny models of the real architectures (random weights) run by the real
// model packages: installing a fill model and a video model must not break a
// job that works without them, final movies are filmed by the video model
// with progress and cancel, and pictures are painted by the picture model.

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "home/home.hpp"
#include "job_server.hpp"
#include "run_program.hpp"
#include "shape_picture.hpp"
#include "stand_in_worker.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;

constexpr const char* kMakePicture = testing::kMakeShapesPicture;

struct Picture {
    std::string image;  // upload id
    std::string mask;   // data URL
};

// Runs the shapes script in the test environment's Python, with the picture and mask paths as its
// two arguments. Both files are read before the temporary folder goes away at return. EXPECT
// rather than ASSERT is used because the function must still return a value.
Picture upload_picture(testing::JobServer& s) {
    testing::TempDir work;
    const fs::path picture = work.path() / "picture.png", mask = work.path() / "mask.png";
    auto made = testing::run_program({testing::test_env_python(), "-c", kMakePicture, picture.string(), mask.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    // The picture is uploaded and referred to by the id the server gives back. The mask travels
    // inline as a base64 PNG data URL.
    return {s.upload(read_file(picture)), "data:image/png;base64," + testing::base64(read_file(mask))};
}

// Builds a scene of one masked object that walks 60 px right and 10 px down over 12 frames.
// Realism is set only when given, so std::nullopt leaves the server's default in place. The cases
// below rely on this: 0.0 gives a final that uses no model, while the default gives one that is
// filmed.
Json scene_job(const Picture& p, const std::string& quality, std::optional<double> realism) {
    Json job = {{"mode", "scene"},
                {"image", p.image},
                {"quality", quality},
                {"frames", 12},
                {"seconds", 0.5},
                {"title", "Box " + quality},
                {"objects", {{{"mask", p.mask}, {"end", {{"dx", 60}, {"dy", 10}}}, {"gait", "walk"}}}}};
    if (realism) job["realism"] = *realism;
    return job;
}

// Builds a final move whose path runs from (85,100) to (200,110). The frame count is a parameter
// so that the cancel case can ask for a longer film (24 frames).
Json final_move(const Picture& p, int frames, double seconds) {
    return {{"mode", "move"},   {"quality", "final"}, {"image", p.image},       {"mask", p.mask},
            {"frames", frames}, {"seconds", seconds}, {"path", {{85, 100}, {200, 110}}},
            {"gait", "walk"},   {"prompt", "a red box"}, {"title", "Filmed box"}};
}

struct Movie {
    // Every failure in probe_movie returns {}, so a frame count of -1 always comes with a size of
    // 0x0.
    int frames = -1;  // -1 when it is not a playable H.264 movie
    int width = 0, height = 0;
};

// The movie as ffprobe counts it.
Movie probe_movie(const fs::path& movie) {
    // -count_frames makes ffprobe decode the whole stream, so nb_read_frames is the real count.
    // ffprobe reports it as a JSON string, hence the stoi below. Only the first video stream (v:0)
    // is looked at.
    auto probe = testing::run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                       "-show_entries", "stream=codec_name,nb_read_frames,width,height", "-of",
                                       "json", movie.string()});
    if (probe.exit_code != 0) return {};
    const Json stream = Json::parse(probe.out)["streams"][0];
    if (stream["codec_name"] != "h264") return {};
    return {std::stoi(stream["nb_read_frames"].get<std::string>()), stream["width"].get<int>(),
            stream["height"].get<int>()};
}

// Gives back a null Json when the job cannot be created. Otherwise it gives the last view seen
// while following the job until it finishes, waiting up to 900 s.
Json run_to_end(testing::JobServer& s, const Json& request) {
    const Json created = s.create_job(request);
    EXPECT_TRUE(created.is_object()) << request.dump();
    if (!created.is_object()) return Json();
    return s.follow(created["id"], testing::finished, 900s).back();
}

// Collects bare file names from the whole tree, so the same name in two subfolders counts once.
std::set<std::string> files_under(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
}

TEST(ModelsInstalled, EveryJobThatWorksWithoutThemStillWorksWithTheFillAndVideoModels) {
    testing::JobServer s(testing::test_env_python());
    testing::install_tiny_models(s.home(), {"big-lama", "wan2.2-ti2v-5b"});
    const Picture p = upload_picture(s);

    struct Case {
        const char* what;
        Json request;
        int frames;
        bool filmed;
    };
    // Preview jobs and realism 0.0 must stay model-free, while default-realism finals and moves
    // must be filmed. Every output keeps the requested frame count at 320x180.
    const std::vector<Case> cases = {
        {"a scene preview", scene_job(p, "preview", std::nullopt), 12, false},
        {"a model-free final scene", scene_job(p, "final", 0.0), 12, false},
        {"a final scene at the default realism", scene_job(p, "final", std::nullopt), 12, true},
        {"a final move", final_move(p, 16, 1), 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is snapshotted before each job, so only the lines that this job added are
        // searched afterwards.
        const std::string before = read_file(HomeLayout{s.home()}.worker_log());
        const Json last = run_to_end(s, c.request);
        ASSERT_EQ(last["status"], "done") << last.dump() << read_file(HomeLayout{s.home()}.worker_log());
        const Movie movie = probe_movie(s.outputs() / last["output"].get<std::string>());
        EXPECT_EQ(movie.frames, c.frames);
        EXPECT_EQ(movie.width, 320);
        EXPECT_EQ(movie.height, 180);
        const std::string log = read_file(HomeLayout{s.home()}.worker_log()).substr(before.size());
        // Either log line shows that the video model ran, in pieces or whole, at 1280x704 and 17
        // frames. Its presence must match exactly what the case expects.
        EXPECT_EQ(log.find("worker: piece 1/1 1280x704 17 frames") != std::string::npos ||
                      log.find("worker: video 1280x704, 17 frames") != std::string::npos,
                  c.filmed)
            << log;
    }
}

TEST(ModelsInstalled, APictureJobPaintsAPngOfTheAskedSize) {
    testing::JobServer s(testing::test_env_python());
    testing::install_tiny_models(s.home(), {"z-image-turbo"});
    const Json last = run_to_end(s, {{"kind", "image"}, {"prompt", "a red box on a grey floor"}, {"width", 256},
                                     {"height", 320}, {"seed", 7}});
    ASSERT_EQ(last["status"], "done") << last.dump() << read_file(HomeLayout{s.home()}.worker_log());
    const std::string png = read_file(s.outputs() / last["output"].get<std::string>());
    // A PNG begins with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type.
    // Width sits at bytes 16–19 and height at 20–23, so at least 24 bytes are needed.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Reads four bytes as one unsigned big-endian number. Each byte is cast to unsigned char first
    // so that bytes of 0x80 and above are not sign-extended.
    auto big_endian = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(big_endian(16), 256);
    EXPECT_EQ(big_endian(20), 320);
}

TEST(ModelsInstalled, AFinalMovieCancelledWhileFilmingLeavesNoMovie) {
    testing::JobServer s(testing::test_env_python());
    testing::install_tiny_models(s.home(), {"wan2.2-ti2v-5b"});
    const Picture p = upload_picture(s);
    const Json created = s.create_job(final_move(p, 24, 1));
    ASSERT_TRUE(created.is_object());
    const std::string id = created["id"];

    // Following stops at the first message that begins with "filming: step", or at the end of the
    // job. rfind(x, 0) == 0 is a prefix test.
    auto filming = [](const Json& view) {
        const std::string message = view.value("message", "");
        return testing::finished(view) || message.rfind("filming: step", 0) == 0;
    };
    const Json seen = s.follow(id, filming, 120s).back();
    // The job must still be running when cancel is posted. Otherwise the check would be about a
    // job that had already ended.
    ASSERT_EQ(seen["status"], "running") << seen.dump() << read_file(HomeLayout{s.home()}.worker_log());
    ASSERT_EQ(s.post("/api/jobs/" + id + "/cancel", Json::object()).status, 200);

    const Json last = s.follow(id, testing::finished, 60s).back();
    EXPECT_EQ(last["status"], "cancelled") << last.dump();
    const std::set<std::string> left = files_under(s.outputs());
    // The whole outputs tree is searched, so a partial .mp4 left in any subfolder fails the check.
    for (const std::string& name : left) EXPECT_EQ(name.find(".mp4"), std::string::npos) << name;
}

}  // namespace
}  // namespace bc
