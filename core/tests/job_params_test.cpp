// Typed job params: read from a record and written back as they were,
// members of newer builds and of other types included.

#include <gtest/gtest.h>

#include <variant>

#include "home/home.hpp"
#include "jobs/job_params.hpp"
#include "jobs/job_store.hpp"
#include "run_async.hpp"
#include "storage/masks.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::read_file;
using testing::run_async;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Params as the checks write them.
const char* const kPicture =
    R"({"height":720,"kind":"image","prompt":"a fox","seed":7,"steps":0,"title":"a fox","width":1280})";
// Keys are in sorted order, as the round trip below needs: the text written back must match the
// input byte for byte.
const char* const kMove =
    R"({"frames":24,"gait":"walk","image":"0123456789abcdef0123456789abcdef.png","kind":"video","level":0,)"
    R"("mask":"0123456789abcdef0123456789abcdef.mask","mode":"move","parent_mask":"","path":[[0,0],[10.5,10]],)"
    R"("prompt":"","quality":"final","seconds":4.0,"seed":3,"steps":0,"title":""})";
// One scene object with an inline mask and many 0.0 values. This checks that floats and inline
// masks come back unchanged.
const char* const kScene =
    R"({"camera":{"easing":"smooth","follow":0.0,"orbit":0.0},"frames":48,"gait":"glide","height":0,)"
    R"("image":"0123456789abcdef0123456789abcdef.png","kind":"video","lighting":true,"mode":"scene",)"
    R"("objects":[{"distortion":0.0,"easing":"smooth","end":{"depth":1.0,"dx":0.0,"dy":0.0,"pitch":0.0,)"
    R"("rot":0.0,"scale":1.0,"yaw":0.0},"gait":"glide","main":false,"mask":"bQ==","name":"",)"
    R"("parent_mask":""}],"prompt":"","quality":"preview","realism":0.6,"seconds":2.0,"seed":0,)"
    R"("surroundings":0.0,"title":"","width":0})";

TEST(JobParams, WrittenBackAsTheyWereRead) {
    struct Case {
        std::string name;
        std::string json;
        std::size_t kind;  // the variant's index: picture, move or stretch, scene
    };
    // Anything with mode scene reads as index 2 and an image kind as 0. Empty records, non-objects
    // and null fall to index 1. Members of the wrong type and members this build does not know
    // still come back unchanged.
    const Case cases[] = {
        {"picture", kPicture, 0},
        {"move", kMove, 1},
        {"scene", kScene, 2},
        {"members of a newer build, nested too",
         R"({"camera":{"easing":"bounce","tilt":3},"mode":"scene","new":{"a":[1]},)"
         R"("objects":[{"end":{"dx":1.5,"roll":2},"glow":true,"mask":"m"}]})",
         2},
        {"known members of other types", R"({"frames":"24","gait":5,"image":null,"level":-1,"seed":1.5,"width":-3})",
         1},
        {"a seed past the signed range", R"({"kind":"image","seed":18446744073709551615})", 0},
        {"scene objects that are not all objects", R"({"mode":"scene","objects":[{"mask":"m"},5]})", 2},
        {"scene object members of other types", R"({"mode":"scene","objects":[{"end":5,"main":1,"mask":7}]})", 2},
        {"empty", "{}", 1},
        {"not an object", "[1,2]", 1},
        {"null", "null", 1},
    };
    // Each case must keep its variant index and write back to exactly its input text.
    for (const Case& c : cases) {
        const JobParams params = job_params_from_json(Json::parse(c.json));
        EXPECT_EQ(params.index(), c.kind) << c.name;
        EXPECT_EQ(compact_json(job_params_json(params)), c.json) << c.name;
    }
}

TEST(JobParams, MembersReadByTypeAndTheRestKeptApart) {
    const JobParams move = job_params_from_json(Json::parse(
        R"({"frames":24,"gait":5,"mode":"move","quality":"final","seconds":4,"seed":-2,"newer":1,"level":-1})"));
    // Typed members are read only when their type fits. The numeric gait and the negative level
    // come back empty, and they sit in rest beside the unknown member.
    const auto& m = std::get<MotionParams>(move);
    EXPECT_EQ(m.mode, "move");
    EXPECT_EQ(m.quality, "final");
    EXPECT_EQ(m.frames, 24u);
    EXPECT_EQ(m.seconds, 4.0) << "a whole number is a number of seconds too";
    EXPECT_EQ(m.seed, -2);
    EXPECT_FALSE(m.gait) << "a gait that is no text reads as none";
    EXPECT_FALSE(m.level);
    EXPECT_EQ(m.rest, Json::parse(R"({"gait":5,"level":-1,"newer":1})"));
    // The integer 4 read into seconds is written back as 4.0.
    EXPECT_EQ(job_params_json(move)["seconds"], 4.0);

    const JobParams scene = job_params_from_json(Json::parse(kScene));
    const auto& s = std::get<SceneParams>(scene);
    ASSERT_TRUE(s.objects && s.objects->size() == 1 && (*s.objects)[0].end);
    EXPECT_EQ((*s.objects)[0].end->scale, 1.0);
    EXPECT_EQ(s.camera->easing, "smooth");
    EXPECT_EQ(s.realism, 0.6);
    // movie_params reaches the image of a video kind and gives null for a picture. common_params
    // reaches the title of a picture too.
    EXPECT_EQ(movie_params(scene)->image, "0123456789abcdef0123456789abcdef.png");
    EXPECT_EQ(common_params(job_params_from_json(Json::parse(kPicture))).title, "a fox");
    EXPECT_EQ(movie_params(job_params_from_json(Json::parse(kPicture))), nullptr);
}

// jobs.json as the build before typed params wrote it: every record comes
// back byte for byte, but for masks kept inline, which are stored apart.
TEST(JobParams, AnOlderJobsFileLoadsAndIsWrittenBackTheSame) {
    ScopedEnv quiet("BRINDLECAST_QUIET", "1");
    TempDir home;
    // Three records: a picture as it is, a move whose mask is inline, and a scene with a stored
    // mask name plus members unknown to this build.
    Json inline_move = Json::parse(kMove);
    inline_move["mask"] = "iVBORw0KGgo=";
    Json newer_scene = Json::parse(kScene);
    newer_scene["objects"][0]["mask"] = "0123456789abcdef0123456789abcdef.mask";
    newer_scene["objects"][0]["glow"] = 0.5;
    newer_scene["style"] = "ink";
    const Json record = {{"created", "2026-12-12T10:00:00Z"}, {"id", "j0000000001"}, {"message", "done"},
                         {"owner", "owner"},                 {"progress", 1},         {"status", "done"}};
    Json jobs = Json::array();
    for (const Json& params : {Json::parse(kPicture), inline_move, newer_scene}) {
        Json job = record;
        job["params"] = params;
        jobs.push_back(job);
    }
    write_file(home.path() / "jobs.json", compact_json(jobs));

    auto store = load_job_store(home.path()).value();
    // Adding a job saves the store, which writes the three old records and the new one.
    run_async(store->add(new_job_record("owner", job_params_from_json(Json::parse(kPicture)))));
    const Json saved = Json::parse(read_file(home.path() / "jobs.json"));
    ASSERT_EQ(saved.size(), 4u);
    // Records without an inline mask are written back byte for byte.
    EXPECT_EQ(compact_json(saved[0]), compact_json(jobs[0]));
    EXPECT_EQ(compact_json(saved[2]), compact_json(jobs[2]));
    // The inline mask moves to a stored file, and only that one member of the record changes.
    const std::string name = saved[1]["params"]["mask"];
    EXPECT_TRUE(is_mask_name(name));
    EXPECT_EQ(read_file(uploads_dir(home.path()) / name), "iVBORw0KGgo=");
    Json named = jobs[1];
    named["params"]["mask"] = name;
    EXPECT_EQ(compact_json(saved[1]), compact_json(named));
    // The added job's params match the picture constant exactly.
    EXPECT_EQ(compact_json(saved[3]["params"]), kPicture);
}

}  // namespace
}  // namespace bc
