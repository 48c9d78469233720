// The first movie end to end with the real worker.py in the test environment:
// a generated picture is uploaded, a preview move runs through the queue,
// and the movie is listed and served with byte ranges.

#include <gtest/gtest.h>

#include <algorithm>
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

// The JobServer's worker command is the quoted test Python, so the whole path from upload to
// served movie runs for real. The picture and mask are made by running kMakeBoxPicture in that
// same Python.
TEST(FirstMovie, APictureBecomesAPlayableMovieServedInRanges) {
    const std::string python = testing::test_env_python();
    testing::JobServer s(fmt::format("'{}'", python));
    testing::TempDir work;
    const fs::path picture = work.path() / "picture.png", mask = work.path() / "mask.png";
    auto made = testing::run_program({python, "-c", testing::kMakeBoxPicture, picture.string(), mask.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    const std::string image = s.upload(read_file(picture));
    ASSERT_FALSE(image.empty());
    // The picture is referred to by the id that upload returned, and the mask is sent inline as a
    // PNG data URL. The request asks for 240 frames over 10 seconds along three path points.
    const Json request = {{"image", image},
                          {"mask", "data:image/png;base64," + testing::base64(read_file(mask))},
                          {"path", {{460, 270}, {560, 250}, {700, 280}}},
                          {"frames", 240},
                          {"seconds", 10},
                          {"gait", "walk"},
                          {"title", "Red box walks"}};
    const Json created = s.create_job(request);
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created["status"], "queued");
    EXPECT_EQ(created["message"], "waiting");
    const std::string id = created["id"];

    // follow gathers every job view until finished is true or 300 s pass. If the last status is
    // not done, the worker log is printed.
    const std::vector<Json> seen = s.follow(id, testing::finished, 300s);
    const Json& last = seen.back();
    ASSERT_EQ(last["status"], "done") << last.dump() << read_file(HomeLayout{s.home()}.worker_log());
    std::vector<double> progress;
    std::set<std::string> messages;
    // Only running views with numeric progress count. Progress must never go down and must
    // actually rise, and the worker's own message "moving" must appear.
    for (const Json& view : seen) {
        if (view["status"] != "running" || !view["progress"].is_number()) continue;
        progress.push_back(view["progress"]);
        if (view["message"].is_string()) messages.insert(view["message"]);
    }
    EXPECT_TRUE(messages.count("moving")) << "the worker's own message";
    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LT(progress.front(), progress.back());

    // The output path is the UTC date (the first ten characters of the timestamp), then the
    // title's slug and the job id.
    const std::string output = fmt::format("{}/red-box-walks-{}.mp4", utc_timestamp().substr(0, 10), id);
    EXPECT_EQ(last["output"], output);
    // library.jsonl holds exactly one line, written in compact form, and /api/library returns that
    // entry as a one-element array.
    const std::string lines = read_file(s.outputs() / "library.jsonl");
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    const Json entry = Json::parse(lines);
    EXPECT_EQ(compact_json(entry) + "\n", lines);
    EXPECT_EQ(Json::parse(s.get("/api/library", s.owner()).body), Json::array({entry}));

    const std::string movie = read_file(s.outputs() / output);
    ASSERT_GT(movie.size(), 100u);
    testing::HeaderList ranged = s.owner();
    // A suffix range of 100 bytes must come back as 206 with a content-range over the last 100
    // bytes. For a 5000-byte movie that is bytes 4900-4999/5000.
    ranged.emplace_back("Range", "bytes=-100");
    const testing::HttpReply tail = s.get("/api/files/" + output, ranged);
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(*tail.header("content-range"), fmt::format("bytes {}-{}/{}", movie.size() - 100, movie.size() - 1,
                                                         movie.size()));
    EXPECT_EQ(*tail.header("content-type"), "video/mp4");
    EXPECT_TRUE(tail.body == movie.substr(movie.size() - 100));

    // ffprobe counts the decoded frames of the first video stream. It must find h264 and 240
    // frames, the requested count; nb_read_frames is reported as text.
    auto probe = testing::run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                       "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                                       "json", (s.outputs() / output).string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    const Json stream = Json::parse(probe.out)["streams"][0];
    EXPECT_EQ(stream["codec_name"], "h264");
    EXPECT_EQ(stream["nb_read_frames"], "240");
}

}  // namespace
}  // namespace bc
