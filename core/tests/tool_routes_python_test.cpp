// The tool routes through the real server and the real worker.py: the fill
// and the extend without any model, and selection, object finding and the
// plan with stand-in models (core/worker/tests/standins), which see the
// picture's plain shapes.

#include <gtest/gtest.h>

#include <algorithm>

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
    testing::JobServer s(testing::standin_models_python());
    testing::install_standin_models(s.home(), {"sam2.1-small", "qwen3-vl-8b"});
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

    // A click on the red box: the whole box, its upper half, a small part near the click.
    auto segment = s.post("/api/segment", {{"image", image}, {"x", 85}, {"y", 100.5}});
    ASSERT_EQ(segment.status, 200) << segment.body << worker_log();
    const Json selections = reply_json(segment);
    EXPECT_EQ(selections["width"], 320);
    EXPECT_EQ(selections["height"], 180);
    const Json masks = describe(selections["masks"]);
    ASSERT_EQ(masks.size(), 3u);
    EXPECT_EQ(masks[0]["size"], Json({320, 180}));
    EXPECT_EQ(masks[0]["box"], Json({60, 60, 50, 80}));
    EXPECT_EQ(masks[1]["box"], Json({60, 60, 50, 40}));
    EXPECT_EQ(selections["areas"][0], 50 * 80);

    // The objects of the picture, kept beside it.
    auto analyze = s.post("/api/analyze", {{"image", image}});
    ASSERT_EQ(analyze.status, 200) << analyze.body << worker_log();
    const Json found = reply_json(analyze);
    Json boxes = Json::array();
    for (const Json& object : found["objects"]) boxes.push_back(object["bbox"]);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), Json({60, 60, 50, 80})), 1) << boxes.dump();
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), Json({200, 30, 60, 50})), 1) << boxes.dump();
    const Json& last = found["objects"].back();
    EXPECT_EQ(describe(Json::array({last["mask"]}))[0]["size"], Json({last["bbox"][2], last["bbox"][3]}));
    EXPECT_EQ(read_file(uploads_dir(s.home()) / (image + ".objects.json")), analyze.body);
    EXPECT_EQ(s.post("/api/analyze", {{"image", image}}).body, analyze.body);

    // The plan, with the user's words.
    const std::string words = "the red box slides to the right";
    auto direct = s.post("/api/direct", {{"image", image},
                                         {"mask", mask},
                                         {"path", {{85, 100}, {200, 110}}},
                                         {"frames", 24},
                                         {"seconds", 2},
                                         {"gait", "jog"},
                                         {"words", words}});
    ASSERT_EQ(direct.status, 200) << direct.body << worker_log();
    const Json plan = reply_json(direct);
    EXPECT_EQ(plan["subject"], words);
    EXPECT_EQ(plan["gait"], "jog");
    EXPECT_EQ(plan["mode"], "move");
}

}  // namespace
}  // namespace bc
