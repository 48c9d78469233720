// The tool routes through the real server and the real worker.py: the fill
// and the extend without any model, then every route with tiny models of the
// real architectures (random weights) run by the real model packages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "home/home.hpp"
#include "job_server.hpp"
#include "run_program.hpp"
#include "shape_picture.hpp"
#include "stand_in_worker.hpp"
#include "storage/uploads.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr const char* kMakePicture = testing::kMakeShapesPicture;

// For each data URL: its format, size, the box of its pixels above 127 (as
// [x, y, w, h]) and the colour at (85, 100) when the picture reaches it.
constexpr const char* kDescribe = R"(
import base64, io, json, sys
from PIL import Image
out = []
for url in json.load(open(sys.argv[1])):
    picture = Image.open(io.BytesIO(base64.b64decode(url.split(",", 1)[-1])))
    grey = picture.convert("L").point(lambda v: 255 if v > 127 else 0)
    box = grey.getbbox()
    out.append({"format": picture.format, "size": list(picture.size),
                "box": [box[0], box[1], box[2] - box[0], box[3] - box[1]] if box else None,
                "at": list(picture.convert("RGB").getpixel((85, 100))) if picture.width > 85 and picture.height > 100 else None})
print(json.dumps(out))
)";

Json describe(const Json& urls) {
    testing::TempDir work;
    testing::write_file(work.path() / "urls.json", urls.dump());
    auto run = testing::run_program({testing::test_env_python(), "-c", kDescribe, (work.path() / "urls.json").string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.exit_code == 0 ? Json::parse(run.out) : Json::array();
}

Json reply_json(const testing::HttpReply& reply) {
    auto json = parse_json(reply.body);
    return json ? *json : Json();
}

TEST(ToolRoutesWithTheWorker, EachToolAnswersFromTheRealWorker) {
    testing::JobServer s(testing::test_env_python());
    testing::TempDir work;
    const fs::path picture = work.path() / "picture.png", mask_file = work.path() / "mask.png";
    auto made = testing::run_program({testing::test_env_python(), "-c", kMakePicture, picture.string(), mask_file.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string image = s.upload(read_file(picture));
    const std::string mask = "data:image/png;base64," + testing::base64(read_file(mask_file));
    auto worker_log = [&] { return read_file(HomeLayout{s.home()}.worker_log()); };

    // The fill without a model: the red box is painted over at the picture's size.
    auto plate = s.post("/api/plate", {{"image", image}, {"masks", {mask}}});
    ASSERT_EQ(plate.status, 200) << plate.body << worker_log();
    const Json plate_facts = describe(Json::array({reply_json(plate)["plate"]}))[0];
    EXPECT_EQ(plate_facts["format"], "JPEG");
    EXPECT_EQ(plate_facts["size"], Json({320, 180}));
    const Json red_gone = plate_facts["at"];
    EXPECT_LT(red_gone[0].get<int>() - red_gone[2].get<int>(), 60) << "no longer red: " << red_gone.dump();

    // The extend without a model, to a standing video: new rows above and below, stored as an upload.
    auto extend = s.post("/api/extend", {{"image", image}, {"width", 1080}, {"height", 1920}});
    ASSERT_EQ(extend.status, 200) << extend.body << worker_log();
    const Json extended = reply_json(extend);
    EXPECT_EQ(extended["painted"], "fill");
    const Json extend_facts = describe(Json::array({extended["data"]}))[0];
    EXPECT_EQ(extend_facts["format"], "PNG");
    EXPECT_EQ(extend_facts["size"], Json({320, 569}));
    const auto stored = upload_path(s.home(), extended["id"].get<std::string>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(describe(Json::array({"data:image/png;base64," + testing::base64(read_file(*stored))}))[0]["size"], Json({320, 569}));

    // With the models installed.
    testing::install_tiny_models(s.home(), {"sam2.1-small", "big-lama", "z-image-turbo", "qwen3-vl-4b"});

    // The fill network paints the hole: not the model-free fill's colour, the rest kept.
    auto painted = s.post("/api/plate", {{"image", image}, {"masks", {mask}}});
    ASSERT_EQ(painted.status, 200) << painted.body << worker_log();
    const Json painted_facts = describe(Json::array({reply_json(painted)["plate"]}))[0];
    EXPECT_EQ(painted_facts["format"], "JPEG");
    EXPECT_EQ(painted_facts["size"], Json({320, 180}));
    int apart = 0;
    for (int c = 0; c < 3; ++c) apart += std::abs(painted_facts["at"][c].get<int>() - red_gone[c].get<int>());
    EXPECT_GT(apart, 30) << painted_facts["at"].dump() << " " << red_gone.dump();

    // The picture model paints the new sides.
    auto painted_sides = s.post("/api/extend", {{"image", image}, {"width", 1080}, {"height", 1920}});
    ASSERT_EQ(painted_sides.status, 200) << painted_sides.body << worker_log();
    EXPECT_EQ(reply_json(painted_sides)["painted"], "z-image");
    EXPECT_EQ(describe(Json::array({reply_json(painted_sides)["data"]}))[0]["size"], Json({320, 569}));

    // A click: three selections at the picture's size, largest first.
    auto segment = s.post("/api/segment", {{"image", image}, {"x", 85}, {"y", 100.5}});
    ASSERT_EQ(segment.status, 200) << segment.body << worker_log();
    const Json selections = reply_json(segment);
    EXPECT_EQ(selections["width"], 320);
    EXPECT_EQ(selections["height"], 180);
    const Json masks = describe(selections["masks"]);
    ASSERT_EQ(masks.size(), 3u);
    ASSERT_EQ(selections["areas"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(masks[i]["format"], "PNG");
        EXPECT_EQ(masks[i]["size"], Json({320, 180}));
        if (i > 0) EXPECT_GE(selections["areas"][i - 1].get<int>(), selections["areas"][i].get<int>());
    }

    // The objects of the picture, each mask cut to its box, kept beside the picture.
    auto analyze = s.post("/api/analyze", {{"image", image}});
    ASSERT_EQ(analyze.status, 200) << analyze.body << worker_log();
    const Json found = reply_json(analyze);
    EXPECT_EQ(found["width"], 320);
    EXPECT_EQ(found["height"], 180);
    ASSERT_FALSE(found["objects"].empty()) << analyze.body;
    Json cut_masks = Json::array();
    for (const Json& object : found["objects"]) cut_masks.push_back(object["mask"]);
    const Json cuts = describe(cut_masks);
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const Json& box = found["objects"][i]["bbox"];
        EXPECT_EQ(cuts[i]["size"], Json({box[2], box[3]})) << box.dump();
    }
    EXPECT_EQ(read_file(uploads_dir(s.home()) / (image + ".objects.json")), analyze.body);

    // The plan: the model's answer parsed by the rules (its gait is none, its mode has words after it).
    auto direct = s.post("/api/direct", {{"image", image},
                                         {"mask", mask},
                                         {"path", {{85, 100}, {200, 110}}},
                                         {"frames", 24},
                                         {"seconds", 2},
                                         {"gait", "jog"},
                                         {"words", "the red box slides to the right"}});
    ASSERT_EQ(direct.status, 200) << direct.body << worker_log();
    EXPECT_EQ(reply_json(direct), Json({{"subject", "the red box"},
                                        {"action", "it slides to the right"},
                                        {"prompt", "a red box slides to the right on a light ground, steady camera, realistic"},
                                        {"gait", "jog"},
                                        {"mode", "stretch"},
                                        {"notes", ""}}));
}

}  // namespace
}  // namespace bc
