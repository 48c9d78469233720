/*
 * Tests the checks that turn a request body into typed job params for picture, motion (move or
 * stretch) and scene jobs, plus the helpers those checks use: request routing, the seed rule, the
 * reach around the picture, ranged numbers and the model check done at creation. Most tests are
 * tables of rows run by check_rows. Each row names either the exact error text or one member of
 * the serialized params, found by a JSON pointer, with its expected value and number form. Motion
 * and scene checks read the picture from an uploads folder under a home directory, so those tests
 * first build a temporary home holding the files they need.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "jobs/job_requests.hpp"
#include "picture_headers.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A 32-character hex name with an extension. The motion rows show that a name of another form, or
// a well-formed name with no file behind it, is refused with the same upload error.
const std::string kImage = "0123456789abcdef0123456789abcdef.png";

// A home with one upload, kImage.
struct UploadHome {
    // Owns the temporary directory for the test's lifetime, so the uploads folder lives exactly as
    // long as this object.
    TempDir dir;
    UploadHome() {
        fs::create_directory(dir.path() / "uploads");
        // Only a few header bytes are written. As the unreadable-picture rows below show, a file
        // like this gives no size, so checks that depend on the picture's size are skipped for
        // kImage.
        write_file(dir.path() / "uploads" / kImage, "\x89PNG");
    }
    const fs::path& path() const { return dir.path(); }
};

// Takes the body by value, so the shared base stays unchanged and calls can nest to set several
// keys.
Json with(Json body, const std::string& key, Json value) {
    body[key] = std::move(value);
    return body;
}

// Also takes a copy, so removing a key never touches the base other rows still use.
Json without(Json body, const std::string& key) {
    body.erase(key);
    return body;
}

// Repeats by bytes. With a two-byte UTF-8 piece, 1600 repeats are 3200 bytes but 1600 characters,
// so the prompt row cut at 1500 shows the limit counts characters.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// Each point is [i, 1.5]: a whole x and a float y. Counts of 1, 2, 2000 and 2001 probe both edges
// of the 2-to-2000 path rule.
Json points(std::size_t count) {
    Json path = Json::array();
    for (std::size_t i = 0; i < count; ++i) path.push_back({i, 1.5});
    return path;
}

// One row: a body, then either the error it gets or one member of its params
// (a JSON pointer) and that member's value.
struct Row {
    // Printed with every failure, so a failing row can be found in the table.
    std::string name;
    Json body;
    // When this is set, the row passes only if the check fails with exactly this text.
    std::string error;  // empty: accepted
    // Empty means an accepted row checks only that the body was accepted.
    std::string pointer = "";
    Json value = nullptr;
};

// Runs every row through one check. ASSERT failures return from this function, so the first broken
// row stops the rest of the table.
void check_rows(const std::vector<Row>& rows, const std::function<Result<JobParams>(const Json&)>& check) {
    for (const Row& row : rows) {
        Result<JobParams> params = check(row.body);
        if (!row.error.empty()) {
            ASSERT_FALSE(params) << row.name;
            EXPECT_EQ(params.error(), row.error) << row.name;
            continue;
        }
        ASSERT_TRUE(params) << row.name << ": " << params.error();
        if (!row.pointer.empty()) {
            // Params are serialized before the lookup, so rows test the JSON form that is stored,
            // including key names and number types.
            const Json json = job_params_json(*params);
            const Json& got = json.at(Json::json_pointer(row.pointer));
            EXPECT_EQ(got, row.value) << row.name;
            // Floats stay floats and whole numbers whole numbers.
            EXPECT_EQ(got.is_number_float(), row.value.is_number_float()) << row.name << ": " << got.dump();
        }
    }
}

// The random seed must be a JSON integer in 0 to 2147483647, the 31-bit non-negative range.
void expect_random_seed(const JobParams& typed, const std::string& name) {
    const Json params = job_params_json(typed);
    ASSERT_TRUE(params["seed"].is_number_integer()) << name;
    const auto seed = params["seed"].get<std::int64_t>();
    EXPECT_GE(seed, 0) << name;
    EXPECT_LE(seed, 2147483647) << name;
}

// ---- which request a body is

TEST(JobRequestKind, PictureThenSceneThenMotion) {
    // Routing order: a string kind "image" wins even with mode "scene". Otherwise only the exact
    // lowercase mode "scene" gives a scene, even when kind is not text. Every other body,
    // including arrays and bare strings, falls to motion.
    const std::pair<Json, JobRequestKind> cases[] = {
        {{{"kind", "image"}, {"mode", "scene"}}, JobRequestKind::Picture},
        {{{"kind", "video"}, {"mode", "scene"}}, JobRequestKind::Scene},
        {{{"kind", 5}, {"mode", "scene"}}, JobRequestKind::Scene},
        {{{"mode", "Scene"}}, JobRequestKind::Motion},
        {Json::object(), JobRequestKind::Motion},
        {Json::array(), JobRequestKind::Motion},
        {"image", JobRequestKind::Motion},
    };
    for (const auto& [body, kind] : cases) EXPECT_EQ(job_request_kind(body), kind) << body;
}

// ---- pictures

TEST(PictureRequest, ChecksInOrderWithTheirNumberRules) {
    // Smallest accepted picture body; every row changes one or two keys from it.
    const Json base = {{"kind", "image"}, {"prompt", "a red fox"}};
    // Rows whose names say "before" set two bad keys to show which check runs first. The size
    // rules are read from them: a width or height is taken only as a non-negative whole JSON
    // integer, and anything else counts as missing and gets 1280 or 720. A value that is read must
    // lie in 256 to 2048 before it is rounded down to a multiple of 16, so 1000 gives 992, 1080
    // gives 1072 and 2040 gives 2032. Height 0 is refused because 0 is read, while -5 falls back
    // to the default. The title is always the prompt's first 80 characters; a given title is
    // ignored.
    const std::vector<Row> rows = {
        {"no prompt", without(base, "prompt"), "write what the picture should show"},
        {"prompt not text", with(base, "prompt", 5), "write what the picture should show"},
        {"white space only", with(base, "prompt", " \t\n\xE3\x80\x80\xC2\xA0"), "write what the picture should show"},
        {"prompt trimmed", with(base, "prompt", "\xE2\x80\x83 a fox \n"), "", "/prompt", "a fox"},
        {"prompt kept to 1500 characters", with(base, "prompt", repeat("\xC3\xA9", 1600)), "", "/prompt",
         repeat("\xC3\xA9", 1500)},
        {"prompt before size", with(with(base, "prompt", ""), "width", 1), "write what the picture should show"},
        {"defaults", base, "", "/width", 1280u},
        {"default height", base, "", "/height", 720u},
        {"rounded down to 16", with(with(base, "width", 1000), "height", 1080), "", "/width", 992u},
        {"height rounded down to 16", with(with(base, "width", 1000), "height", 1080), "", "/height", 1072u},
        {"2040 is in range, stored as 2032", with(base, "width", 2040), "", "/width", 2032u},
        {"2048 stays", with(base, "height", 2048), "", "/height", 2048u},
        {"256 stays", with(base, "width", 256), "", "/width", 256u},
        {"width 255", with(base, "width", 255), "width and height: 256 to 2048"},
        {"width 2049", with(base, "width", 2049), "width and height: 256 to 2048"},
        {"height 2049", with(base, "height", 2049), "width and height: 256 to 2048"},
        {"height 0", with(base, "height", 0), "width and height: 256 to 2048"},
        {"negative width is missing", with(base, "width", -5), "", "/width", 1280u},
        {"fraction is missing", with(base, "width", 12.5), "", "/width", 1280u},
        {"whole float is missing", with(base, "width", 512.0), "", "/width", 1280u},
        {"text is missing", with(base, "width", "512"), "", "/width", 1280u},
        {"size before steps", with(with(base, "width", 1), "steps", 500), "width and height: 256 to 2048"},
        {"steps 101", with(base, "steps", 101), "steps: 1 to 100 (0: the model's own)"},
        {"steps 100", with(base, "steps", 100), "", "/steps", 100u},
        {"steps missing", base, "", "/steps", 0u},
        {"steps -1 is missing", with(base, "steps", -1), "", "/steps", 0u},
        {"seed 0", with(base, "seed", 0), "", "/seed", 0},
        {"largest seed", with(base, "seed", 9223372036854775807LL), "", "/seed", 9223372036854775807LL},
        {"title is the prompt's start", with(with(base, "prompt", repeat("ab", 50)), "title", "mine"), "", "/title",
         repeat("ab", 40)},
        {"kind image wins over mode scene", with(base, "mode", "scene"), "", "/kind", "image"},
    };
    check_rows(rows, validate_picture_request);
}

// Fixes the full serialized form: seven keys in sorted order. The title becomes "x" from the
// prompt, not the "t" sent.
TEST(PictureRequest, ParamsHoldSevenMembers) {
    auto params = validate_picture_request({{"kind", "image"}, {"prompt", "x"}, {"seed", 7}, {"title", "t"}});
    ASSERT_TRUE(params);
    EXPECT_EQ(compact_json(job_params_json(*params)),
              R"({"height":720,"kind":"image","prompt":"x","seed":7,"steps":0,"title":"x","width":1280})");
}

// Any seed that is not a whole signed JSON integer gets a random seed. That includes 1e3, a JSON
// float, and 2^63, which does not fit int64. A missing seed is random too.
TEST(SeedRule, AnythingButAWholeSignedNumberIsRandom) {
    const Json base = {{"kind", "image"}, {"prompt", "x"}};
    const Json seeds[] = {-1, 1.5, "7", 9223372036854775808ULL, nullptr, Json::array(), 1e3};
    for (const Json& seed : seeds) {
        auto params = validate_picture_request(with(base, "seed", seed));
        ASSERT_TRUE(params);
        expect_random_seed(*params, seed.dump());
    }
    auto missing = validate_picture_request(base);
    ASSERT_TRUE(missing);
    expect_random_seed(*missing, "missing");
}

// Draws up to 200 seeds and stops at the first with bit 30 set. If draws were spread evenly over
// 31 bits, missing that bit every time would have a chance of 2^-200, so a failure points to a
// narrower range.
TEST(SeedRule, RandomSeedsSpreadOverThirtyOneBits) {
    bool high = false;
    for (int i = 0; i < 200 && !high; ++i) {
        const std::int64_t seed = random_seed();
        ASSERT_GE(seed, 0);
        ASSERT_LE(seed, 2147483647);
        high = seed >= (std::int64_t{1} << 30);
    }
    EXPECT_TRUE(high) << "bit 30 is never set";
}

// ---- moves and stretches

Json motion_base() {
    // Smallest accepted motion body: an existing upload, a two-point path, a non-empty mask and
    // whole frames with numeric seconds.
    return {{"image", kImage}, {"path", {{0, 0}, {10, 10}}}, {"mask", "bWFzaw=="}, {"frames", 24}, {"seconds", 4}};
}

TEST(MotionRequest, ChecksInOrderWithTheirNumberRules) {
    // Needed because the image check looks for the upload file under this home.
    UploadHome home;
    const Json base = motion_base();
    const std::string gait_error = "gait: one of still, walk, jog, run, glide";
    const std::string path_error = "the path needs 2 to 2000 points [x, y]";
    // The row order mirrors the check order: image, path, mask, the types of frames and seconds,
    // the frames range, the seconds range, then gait, mode, quality, prompt, steps, level, parent
    // mask, title and seed. Frames must be a non-negative JSON integer, so 24.0 is refused, while
    // seconds may be any number and is stored as a float, so 4 becomes 4.0. Text keys take their
    // default when not strings, but exact lowercase names are required when they are strings.
    // Level is clamped to 0 to 2, so 7 becomes 2 and -1 becomes 0.
    const std::vector<Row> rows = {
        {"no image", without(base, "image"), "upload the picture first"},
        {"image not text", with(base, "image", 5), "upload the picture first"},
        {"image not an upload id", with(base, "image", "picture.png"), "upload the picture first"},
        {"upload gone", with(base, "image", "fedcba9876543210fedcba9876543210.png"), "upload the picture first"},
        {"image before path", with(without(base, "image"), "path", 5), "upload the picture first"},
        {"no path", without(base, "path"), "drag to make a path"},
        {"path an object", with(base, "path", {{"x", 1}}), "drag to make a path"},
        {"one point", with(base, "path", points(1)), path_error},
        {"2001 points", with(base, "path", points(2001)), path_error},
        {"a point of three numbers", with(base, "path", {{0, 0}, {1, 2, 3}}), path_error},
        {"a point with text", with(base, "path", {{0, 0}, {"1", 2}}), path_error},
        {"a point that is a number", with(base, "path", {{0, 0}, 5}), path_error},
        {"2 points", with(base, "path", points(2)), "", "/path", points(2)},
        {"2000 points", with(base, "path", points(2000)), "", "/path", points(2000)},
        {"path numbers keep their form", with(base, "path", {{0.5, -3}, {1e2, 4}}), "", "/path/0/0", 0.5},
        {"no mask", without(base, "mask"), "select something first (click on it)"},
        {"empty mask", with(base, "mask", ""), "select something first (click on it)"},
        {"mask not text", with(base, "mask", 5), "select something first (click on it)"},
        {"mask before frames", with(with(base, "mask", ""), "frames", "x"), "select something first (click on it)"},
        {"no frames", without(base, "frames"), std::string(kFramesError)},
        {"frames 24.0", with(base, "frames", 24.0), std::string(kFramesError)},
        {"frames -1", with(base, "frames", -1), std::string(kFramesError)},
        {"no seconds", without(base, "seconds"), std::string(kSecondsError)},
        {"seconds as text", with(base, "seconds", "4"), std::string(kSecondsError)},
        {"both types before either range", with(with(base, "frames", 1), "seconds", "x"), std::string(kSecondsError)},
        {"frames 1", with(base, "frames", 1), "frames: 2 to 241"},
        {"frames 242", with(base, "frames", 242), "frames: 2 to 241"},
        {"frames range before seconds range", with(with(base, "frames", 1), "seconds", 99), "frames: 2 to 241"},
        {"frames 2", with(base, "frames", 2), "", "/frames", 2u},
        {"frames 241", with(base, "frames", 241), "", "/frames", 241u},
        {"seconds 0.09", with(base, "seconds", 0.09), "seconds: 0.1 to 30"},
        {"seconds 30.01", with(base, "seconds", 30.01), "seconds: 0.1 to 30"},
        {"seconds 0.1", with(base, "seconds", 0.1), "", "/seconds", 0.1},
        {"seconds 30", with(base, "seconds", 30), "", "/seconds", 30.0},
        {"seconds 4 stored as 4.0", base, "", "/seconds", 4.0},
        {"gait Walk", with(base, "gait", "Walk"), gait_error},
        {"gait 3 is walk", with(base, "gait", 3), "", "/gait", "walk"},
        {"gait run", with(base, "gait", "run"), "", "/gait", "run"},
        {"gait before mode", with(with(base, "gait", "x"), "mode", "x"), gait_error},
        {"mode zoom", with(base, "mode", "zoom"), "mode: move or stretch"},
        {"mode stretch", with(base, "mode", "stretch"), "", "/mode", "stretch"},
        {"mode default", base, "", "/mode", "move"},
        {"mode before quality", with(with(base, "mode", "x"), "quality", "x"), "mode: move or stretch"},
        {"quality best", with(base, "quality", "best"), "quality: preview or final"},
        {"quality default", with(base, "quality", true), "", "/quality", "preview"},
        {"quality final", with(base, "quality", "final"), "", "/quality", "final"},
        {"prompt kept to 1000 characters, untrimmed", with(base, "prompt", " " + repeat("x", 1200)), "", "/prompt",
         " " + repeat("x", 999)},
        {"steps 101", with(base, "steps", 101), "steps: 1 to 100 (0: the model's own)"},
        {"steps 7", with(base, "steps", 7), "", "/steps", 7u},
        {"level 7 is 2", with(base, "level", 7), "", "/level", 2u},
        {"level -1 is 0", with(base, "level", -1), "", "/level", 0u},
        {"level 1", with(base, "level", 1), "", "/level", 1u},
        {"parent mask not checked", with(base, "parent_mask", "not base64"), "", "/parent_mask", "not base64"},
        {"parent mask not text", with(base, "parent_mask", 5), "", "/parent_mask", ""},
        {"title kept to 80 characters, untrimmed", with(base, "title", " " + repeat("t", 99)), "", "/title",
         " " + repeat("t", 79)},
        {"seed 42", with(base, "seed", 42), "", "/seed", 42},
    };
    // The lambda binds the home path so check_rows can call the two-argument check with just the
    // body.
    check_rows(rows, [&home](const Json& body) { return validate_motion_request(home.path(), body); });
}

// Shows the motion defaults: gait walk, level 0, mode move, quality preview, steps 0, and empty
// prompt, title and parent mask. Whole seconds serialize as 4.0.
TEST(MotionRequest, ParamsHoldAllFifteenMembers) {
    UploadHome home;
    auto params = validate_motion_request(home.path(), with(motion_base(), "seed", 3));
    ASSERT_TRUE(params);
    EXPECT_EQ(compact_json(job_params_json(*params)),
              R"({"frames":24,"gait":"walk","image":")" + kImage +
                  R"(","kind":"video","level":0,"mask":"bWFzaw==","mode":"move","parent_mask":"",)"
                  R"("path":[[0,0],[10,10]],"prompt":"","quality":"preview","seconds":4.0,"seed":3,"steps":0,"title":""})");
}

// The mask limit is 30,000,000 bytes. One byte more gives the same message as a missing mask, not
// a size error.
TEST(MotionRequest, LargeMaskUpToThirtyMillionBytes) {
    UploadHome home;
    EXPECT_TRUE(validate_motion_request(home.path(), with(motion_base(), "mask", std::string(30'000'000, 'A'))));
    auto over = validate_motion_request(home.path(), with(motion_base(), "mask", std::string(30'000'001, 'A')));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "select something first (click on it)");
}

// ---- scenes

Json scene_base() {
    // No kind key: mode "scene" alone routes the body here. One object with a non-empty mask is
    // the minimum.
    return {{"mode", "scene"}, {"image", kImage}, {"objects", {{{"mask", "bQ=="}}}}, {"frames", 48}, {"seconds", 2}};
}

// Changes only the first object, so each row tests one object member against an otherwise valid
// body.
Json with_object(const std::string& key, Json value) {
    Json body = scene_base();
    body["objects"][0][key] = std::move(value);
    return body;
}

// Each object carries only a mask, which is enough to pass; used for the 12 and 13 object limits.
Json objects(std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"mask", "bQ=="}});
    return list;
}

// Objects must be a non-empty array of at most 12, and each element must be an object with a
// non-empty text mask. End members are checked in a fixed order in which dy comes before pitch.
// Null or missing end members take their defaults, while other non-numbers are refused with the
// range text. The camera is split: its easing is checked before frames, but orbit and follow only
// after the video size. Width and height go together, are rounded down to even (1081 gives 1080,
// 1921 gives 1920) and must lie in 64 to 3840. Values that are not non-negative integers read as
// 0, which means no size. A seed that is negative or fractional becomes 0 here, not random.
TEST(SceneRequest, ChecksInOrderWithTheirNumberRules) {
    UploadHome home;
    const Json base = scene_base();
    const std::string easing_error = "easing: one of smooth, fast-to-slow, slow-to-fast, constant, bounce, overshoot";
    const std::string size_error = "video size: 64 to 3840 pixels a side";
    const std::vector<Row> rows = {
        {"no image", without(base, "image"), "upload the picture first"},
        {"image before objects", without(without(base, "image"), "objects"), "upload the picture first"},
        {"no objects", without(base, "objects"), "move at least one object"},
        {"objects an object", with(base, "objects", Json::object()), "move at least one object"},
        {"empty objects", with(base, "objects", Json::array()), "move 1 to 12 objects"},
        {"13 objects", with(base, "objects", objects(13)), "move 1 to 12 objects"},
        {"12 objects", with(base, "objects", objects(12)), "", "/objects/11/mask", "bQ=="},
        {"object without mask", with(base, "objects", {{{"easing", "Wrong"}}}), "every object needs its selection"},
        {"empty mask", with_object("mask", ""), "every object needs its selection"},
        {"element not an object", with(base, "objects", {5}), "every object needs its selection"},
        {"a later object without mask", with(base, "objects", {{{"mask", "bQ=="}}, {{"mask", 1}}}),
         "every object needs its selection"},
        {"easing with a capital", with_object("easing", "Smooth"), easing_error},
        {"numeric easing is smooth", with_object("easing", 3), "", "/objects/0/easing", "smooth"},
        {"easing bounce", with_object("easing", "bounce"), "", "/objects/0/easing", "bounce"},
        {"gait Run", with_object("gait", "Run"), "gait: one of still, walk, jog, run, glide"},
        {"gait default glide", base, "", "/objects/0/gait", "glide"},
        {"scale 0", with_object("end", {{"scale", 0}}), "scale: 0.05 to 20"},
        {"scale 0.05", with_object("end", {{"scale", 0.05}}), "", "/objects/0/end/scale", 0.05},
        {"dx null is 0", with_object("end", {{"dx", nullptr}}), "", "/objects/0/end/dx", 0.0},
        {"dx as text", with_object("end", {{"dx", "5"}}), "dx: -20000 to 20000"},
        {"dx past its bound", with_object("end", {{"dx", 20000.5}}), "dx: -20000 to 20000"},
        {"dx at its bound", with_object("end", {{"dx", -20000}}), "", "/objects/0/end/dx", -20000.0},
        {"depth 0.1", with_object("end", {{"depth", 0.1}}), "depth: 0.2 to 10"},
        {"pitch 91", with_object("end", {{"pitch", 91}}), "pitch: -90 to 90"},
        {"rot true", with_object("end", {{"rot", true}}), "rot: -3600 to 3600"},
        {"yaw a list", with_object("end", {{"yaw", Json::array()}}), "yaw: -3600 to 3600"},
        {"end checked in order", with_object("end", {{"pitch", 100}, {"dy", 1e9}}), "dy: -20000 to 20000"},
        {"end not an object", with_object("end", 5), "", "/objects/0/end/depth", 1.0},
        {"distortion 1.5", with_object("distortion", 1.5), "distortion: 0 to 1"},
        {"end before distortion", with(with_object("distortion", 2), "objects", {{{"mask", "m"}, {"distortion", 2}, {"end", {{"rot", 1e9}}}}}),
         "rot: -3600 to 3600"},
        {"name kept to 40 characters", with_object("name", repeat("n", 60)), "", "/objects/0/name", repeat("n", 40)},
        {"main 1 is false", with_object("main", 1), "", "/objects/0/main", false},
        {"main true", with_object("main", true), "", "/objects/0/main", true},
        {"parent mask not text", with_object("parent_mask", 5), "", "/objects/0/parent_mask", ""},
        {"parent mask kept", with_object("parent_mask", "cA=="), "", "/objects/0/parent_mask", "cA=="},
        {"camera easing zoom", with(base, "camera", {{"easing", "zoom"}}), "camera easing"},
        {"camera easing not text", with(base, "camera", {{"easing", 5}}), "", "/camera/easing", "smooth"},
        {"camera easing before frames", with(with(base, "camera", {{"easing", "x"}}), "frames", -1), "camera easing"},
        {"orbit 720", with(base, "camera", {{"orbit", 720}}), "", "/camera/orbit", 720.0},
        {"orbit 3601", with(base, "camera", {{"orbit", 3601}}), "orbit: -3600 to 3600"},
        {"follow 2", with(base, "camera", {{"follow", 2}}), "follow: 0 to 1"},
        {"camera not an object", with(base, "camera", "fast"), "", "/camera/follow", 0.0},
        {"frames 24.0", with(base, "frames", 24.0), std::string(kFramesError)},
        {"frames -1", with(base, "frames", -1), std::string(kFramesError)},
        {"no seconds", without(base, "seconds"), std::string(kSecondsError)},
        {"frames 242", with(base, "frames", 242), "frames: 2 to 241"},
        {"seconds 0.1", with(base, "seconds", 0.1), "", "/seconds", 0.1},
        {"seconds 30", with(base, "seconds", 30), "", "/seconds", 30.0},
        {"seconds 0.09", with(base, "seconds", 0.09), "seconds: 0.1 to 30"},
        {"seconds 30.5", with(base, "seconds", 30.5), "seconds: 0.1 to 30"},
        {"quality Final", with(base, "quality", "Final"), "quality: preview or final"},
        {"quality before size", with(with(base, "quality", "x"), "width", 1), "quality: preview or final"},
        {"size rounded down to even", with(with(base, "width", 1081), "height", 1921), "", "/width", 1080u},
        {"height rounded down to even", with(with(base, "width", 1081), "height", 1921), "", "/height", 1920u},
        {"width alone", with(base, "width", 1920), size_error},
        {"width 63", with(with(base, "width", 63), "height", 100), size_error},
        {"width 3841", with(with(base, "width", 3841), "height", 100), size_error},
        {"3840 by 64", with(with(base, "width", 3840), "height", 64), "", "/height", 64u},
        {"negative sizes read as 0", with(with(base, "width", -5), "height", 12.5), "", "/width", 0u},
        {"size before follow", with(with(base, "width", 1), "camera", {{"follow", 9}}), size_error},
        {"surroundings 2", with(base, "surroundings", 2), "surroundings: 0 to 1"},
        {"follow before surroundings", with(with(base, "surroundings", 2), "camera", {{"follow", 9}}),
         "follow: 0 to 1"},
        {"lighting as text is on", with(base, "lighting", "no"), "", "/lighting", true},
        {"lighting off", with(base, "lighting", false), "", "/lighting", false},
        {"realism 1.5", with(base, "realism", 1.5), "realism: 0 to 1"},
        {"realism null", with(base, "realism", nullptr), "", "/realism", 0.6},
        {"realism 1", with(base, "realism", 1), "", "/realism", 1.0},
        {"seed -5 is 0", with(base, "seed", -5), "", "/seed", 0},
        {"seed 3.7 is 0", with(base, "seed", 3.7), "", "/seed", 0},
        {"seed 42", with(base, "seed", 42), "", "/seed", 42},
        {"title kept to 80", with(base, "title", repeat("t", 100)), "", "/title", repeat("t", 80)},
        {"prompt never trimmed", with(base, "prompt", "  x \n"), "", "/prompt", "  x \n"},
    };
    // Same binding as the motion table so the scene check sees this home's upload.
    check_rows(rows, [&home](const Json& body) { return validate_scene_request(home.path(), body); });
}

// Unknown keys, both at the top level and inside objects, are dropped, and every known key is
// filled. The serialized form shows the scene defaults, including width and height 0 and seed 0.
TEST(SceneRequest, DefaultsFillEveryKey) {
    UploadHome home;
    Json body = scene_base();
    body["unknown"] = "dropped";
    body["objects"][0]["extra"] = 1;
    auto params = validate_scene_request(home.path(), body);
    ASSERT_TRUE(params);
    EXPECT_EQ(compact_json(job_params_json(*params)),
              R"({"camera":{"easing":"smooth","follow":0.0,"orbit":0.0},"frames":48,"gait":"glide","height":0,)"
              R"("image":")" + kImage + R"(","kind":"video","lighting":true,"mode":"scene",)"
              R"("objects":[{"distortion":0.0,"easing":"smooth","end":{"depth":1.0,"dx":0.0,"dy":0.0,"pitch":0.0,)"
              R"("rot":0.0,"scale":1.0,"yaw":0.0},"gait":"glide","main":false,"mask":"bQ==","name":"",)"
              R"("parent_mask":""}],"prompt":"","quality":"preview","realism":0.6,"seconds":2.0,"seed":0,)"
              R"("surroundings":0.0,"title":"","width":0})");
}

// ---- points and moves near the picture as it is shown

// A phone's portrait photo: stored 600 wide and 512 high, shown turned (512 x 600).
const std::string kTurnedPhoto = "00000000000000000000000000000006.jpg";
// A picture whose header says nothing of its size.
const std::string kUnreadable = "00000000000000000000000000000000.png";

// Holds two uploads: a JPEG header built with stored size 600 by 512 and the turn the comment
// above describes, and a file with only a short PNG start whose size cannot be read.
struct PhotoHome {
    TempDir dir;
    PhotoHome() {
        fs::create_directory(dir.path() / "uploads");
        write_file(dir.path() / "uploads" / kTurnedPhoto, testing::jpeg_header(600, 512, 6));
        write_file(dir.path() / "uploads" / kUnreadable, "\x89PNG");
    }
    const fs::path& path() const { return dir.path(); }
};

// The allowed area stretches ten picture sizes past each edge. For 512 by 600, x may run from
// -5120 to 5632 and y from -6000 to 6600, inclusive. Values that are not finite are never near.
// With no known size, any finite value is near and infinity is not.
TEST(NearPicture, TenTimesItsSizeOutsideItAtMost) {
    const PictureSize size{512, 600};
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x, y;
        std::optional<PictureSize> picture;
        bool near;
    };
    const Case cases[] = {
        {0, 0, size, true},
        {256, 300, size, true},
        {-5120, -6000, size, true},
        {512 + 5120, 600 + 6000, size, true},
        {-5120.5, 0, size, false},
        {5632.5, 0, size, false},
        {0, -6000.5, size, false},
        {0, 6600.5, size, false},
        {1e308, 1, size, false},
        {1, -1e308, size, false},
        {inf, 1, size, false},
        {1, std::nan(""), size, false},
        {1e308, 1e308, std::nullopt, true},
        {inf, 0, std::nullopt, false},
    };
    for (const Case& c : cases) EXPECT_EQ(near_picture(c.x, c.y, c.picture), c.near) << c.x << ", " << c.y;
}

// The limits come from the size as shown, 512 wide and 600 high. With the stored 600-wide size, x
// 5633 would pass, so its refusal shows the turn is applied. The point shape is checked before
// reach, and reach before the mask.
TEST(MotionRequest, PathPointsNearThePictureAsShown) {
    PhotoHome home;
    const Json base = with(motion_base(), "image", kTurnedPhoto);
    const std::string far = "path: a point lies too far outside the picture";
    const std::vector<Row> rows = {
        {"inside", with(base, "path", {{10, 10}, {500, 590}}), "", "/path/1/1", 590},
        {"at the far corner's reach", with(base, "path", {{-5120, -6000}, {5632, 6600}}), "", "/path/1/1", 6600},
        {"past the turned width", with(base, "path", {{0, 0}, {5633, 0}}), far},
        {"past the turned height", with(base, "path", {{0, 0}, {0, 6601}}), far},
        {"1e308", with(base, "path", {{0, 0}, {1e308, 1e308}}), far},
        {"far to the left, the first point", with(base, "path", {{-1e12, 0}, {1, 1}}), far},
        {"a later point of many", with(base, "path", [] {
             // 1999 valid points plus one far point make 2000, within the count limit, so only
             // reach can fail, and the check must scan to the last point.
             Json path = points(1999);
             path.push_back({1, -1e9});
             return path;
         }()), far},
        {"shape before reach", with(base, "path", {{1e308, 0}, {1, 2, 3}}), "the path needs 2 to 2000 points [x, y]"},
        {"reach before the mask", without(with(base, "path", {{0, 0}, {1e308, 0}}), "mask"), far},
        {"size unknown: any number", with(with(base, "image", kUnreadable), "path", {{0, 0}, {1e308, 0}}), "",
         "/path/1/0", 1e308},
    };
    check_rows(rows, [&home](const Json& body) { return validate_motion_request(home.path(), body); });
}

// With a known size, dx is limited to ten shown widths (±5120) and dy to ten shown heights
// (±6000), and the error text shows the narrowed range. Other end members keep their fixed ranges.
// An unreadable size falls back to the fixed ±20000.
TEST(SceneRequest, MovesNearThePictureAsShown) {
    PhotoHome home;
    const Json base = with(scene_base(), "image", kTurnedPhoto);
    // Replaces the whole end object of the first object, so unnamed end members take their
    // defaults.
    auto moved = [&base](Json end) {
        Json body = base;
        body["objects"][0]["end"] = std::move(end);
        return body;
    };
    const std::vector<Row> rows = {
        {"dx at ten widths", moved({{"dx", -5120}}), "", "/objects/0/end/dx", -5120.0},
        {"dx past ten widths", moved({{"dx", 5120.5}}), "dx: -5120 to 5120"},
        {"dy at ten heights", moved({{"dy", 6000}}), "", "/objects/0/end/dy", 6000.0},
        {"dy past ten heights", moved({{"dy", -6001}}), "dy: -6000 to 6000"},
        {"1e308", moved({{"dx", 1e308}}), "dx: -5120 to 5120"},
        {"other members keep their ranges", moved({{"rot", 3600}, {"scale", 20}}), "", "/objects/0/end/rot", 3600.0},
        {"size unknown: the fixed range", with(moved({{"dx", 20000}}), "image", kUnreadable), "", "/objects/0/end/dx",
         20000.0},
    };
    check_rows(rows, [&home](const Json& body) { return validate_scene_request(home.path(), body); });
}

// A missing key, null, or a container that is not an object gives the fallback. A number inside
// the inclusive range is returned as a double. Any other value, or a number out of range, fails
// with "key: low to high" written with the bounds in short form, such as 0.05 or -20000.
TEST(NumberInRange, MissingNullNumberOrTheRangeText) {
    struct Case {
        Json object;
        double low, high, fallback;
        std::optional<double> value;
        std::string error = "";
    };
    const Case cases[] = {
        {Json::object(), 0, 1, 0.5, 0.5},
        {{{"v", nullptr}}, 0, 1, 0.5, 0.5},
        {5, 0, 1, 0.5, 0.5},  // not an object: every key is missing
        {{{"v", 1}}, 0, 1, 0.5, 1.0},
        {{{"v", 0.25}}, 0, 1, 0.5, 0.25},
        {{{"v", 1.0000001}}, 0, 1, 0.5, std::nullopt, "v: 0 to 1"},
        {{{"v", "0.5"}}, 0.05, 20, 1, std::nullopt, "v: 0.05 to 20"},
        {{{"v", false}}, -20000, 20000, 0, std::nullopt, "v: -20000 to 20000"},
        {{{"v", Json::object()}}, 0.2, 10, 1, std::nullopt, "v: 0.2 to 10"},
    };
    for (const Case& c : cases) {
        auto got = number_in_range(c.object, "v", c.low, c.high, c.fallback);
        if (c.value) {
            ASSERT_TRUE(got) << c.object;
            EXPECT_EQ(*got, *c.value) << c.object;
        } else {
            ASSERT_FALSE(got) << c.object;
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// ---- the whole check with the models

TEST(CheckJobRequest, ModelsNeededAtCreation) {
    UploadHome home;
    const Json picture = {{"kind", "image"}, {"prompt", "x"}};
    const Json final_move = with(motion_base(), "quality", "final");
    const std::string picture_error = "making pictures needs a picture model: Models \xE2\x86\x92 Z-Image-Turbo";
    const std::string video_error = "a final video needs a video model: Models \xE2\x86\x92 Wan 2.2 TI2V-5B";
    struct Case {
        std::string name;
        Json body;
        bool image_model, video_model;
        std::string error;
    };
    const Case cases[] = {
        {"picture without a picture model", picture, false, true, picture_error},
        {"model before the prompt", with(picture, "prompt", " "), false, true, picture_error},
        {"picture with its model", picture, true, false, ""},
        {"empty prompt with the model", with(picture, "prompt", " "), true, true, "write what the picture should show"},
        {"final move without a video model", final_move, true, false, video_error},
        {"final move with one", final_move, false, true, ""},
        {"request check before the model", with(final_move, "frames", 1), false, false, "frames: 2 to 241"},
        {"final stretch without a video model", with(final_move, "mode", "stretch"), false, false, ""},
        {"preview move without a video model", motion_base(), false, false, ""},
        {"final scene without a video model", with(scene_base(), "quality", "final"), false, false, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        // Answers for the two roles a case sets and says false for any other role.
        auto chosen = [&](std::string_view role) {
            asked.emplace_back(role);
            return role == "image" ? c.image_model : role == "video" ? c.video_model : false;
        };
        auto params = check_job_request(home.path(), c.body, chosen);
        if (c.error.empty()) {
            EXPECT_TRUE(params) << c.name << ": " << params.error();
        } else {
            ASSERT_FALSE(params) << c.name;
            EXPECT_EQ(params.error(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace bc
