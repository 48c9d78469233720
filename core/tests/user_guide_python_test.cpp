// The user's guide's API example, run as written against the real server
// (its own home and outputs folder) with the real worker making the preview.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "run_program.hpp"
#include "server_home.hpp"
#include "shape_picture.hpp"
#include "stand_in_worker.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shell block of the guide that starts with this line.
std::string guide_example(std::string_view first_line) {
    // The guide is read from the source tree, so the test always runs the guide as it stands now.
    const std::string guide = testing::read_file(fs::path(SOURCE_DIR) / "docs" / "user-guide.md");
    const std::string opening = fmt::format("```sh\n{}\n", first_line);
    const auto start = guide.find(opening);
    if (start == std::string::npos) return "";
    // The body starts after the fence and keeps the first line. Keeping end - body + 1 also keeps
    // the final newline, so for "```sh\n# x\necho\n```\n" the result is "# x\necho\n". A missing
    // opening or closing fence gives "".
    const auto body = start + std::string_view("```sh\n").size();
    const auto end = guide.find("\n```\n", body);
    return end == std::string::npos ? "" : guide.substr(body, end - body + 1);
}

// The example runs unchanged in bash. BC points it at this server and BRINDLECAST_HOME at its
// home, and the picture and mask it uploads are made beforehand in the same work folder.
TEST(UserGuide, TheApiExampleMakesAMovie) {
    const std::string example = guide_example("# make an upload, order a movie, follow it, fetch it");
    ASSERT_FALSE(example.empty()) << "the guide's example is gone";

    testing::ServerHome h;
    testing::TempDir outputs, work;
    ASSERT_TRUE(testing::replace_settings(h.dir.path(), Json{{"outputs", outputs.path().string()}}));
    const std::string python = testing::test_env_python();
    testing::install_runtime_python(h.dir.path(), fmt::format("'{}'", python));
    testing::BackgroundProgram server(h.serve_args(), h.env());
    ASSERT_TRUE(testing::eventually([&] { return h.answers(); }, 20s)) << server.err();

    auto made = testing::run_program({python, "-c", testing::kMakeBoxPicture, (work.path() / "picture.png").string(),
                                      (work.path() / "mask.png").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    testing::write_file(work.path() / "example.sh", example);

    auto run = testing::run_program(
        {"/bin/bash", "-c", fmt::format("cd '{}' && bash example.sh", work.path().string())},
        {fmt::format("BC=http://127.0.0.1:{}", h.port), "BRINDLECAST_HOME=" + h.dir.path().string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err << testing::read_file(HomeLayout{h.dir.path()}.worker_log());
    // The script's last output line must report the saved file. Bytes 4 to 8 of an MP4 hold its
    // first box type, ftyp.
    EXPECT_TRUE(run.out.ends_with("saved movie.mp4\n")) << run.out;
    const std::string movie = testing::read_file(work.path() / "movie.mp4");
    ASSERT_GT(movie.size(), 100u);
    EXPECT_EQ(movie.substr(4, 4), "ftyp");
    // The same bytes as the movie in the outputs folder.
    std::string kept;
    // The last .mp4 found in the outputs folder must hold exactly the bytes the example
    // downloaded.
    for (const auto& entry : fs::recursive_directory_iterator(outputs.path()))
        if (entry.path().extension() == ".mp4") kept = testing::read_file(entry.path());
    EXPECT_EQ(kept, movie);
}

}  // namespace
}  // namespace bc
