// The job queue and the runner against the stand-in worker (a real process
// that speaks the worker's protocol), and the render request each kind of
// job makes.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "job_server.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/job_store.hpp"
#include "run_async.hpp"
#include "run_program.hpp"
#include "server/app_state.hpp"
#include "stand_in_worker.hpp"
#include "storage/uploads.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::JobServer;
using testing::read_file;
using testing::write_file;

// The upload route looks at the first bytes only; the stand-in never reads the picture.
const std::string kPicture = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xFF\x00\x7F", 19);
// What the stand-in writes for a picture job.
const std::string kStandInPng = testing::stand_in_png();

Json move_request(const std::string& image, const std::string& title) {
    return {{"image", image}, {"path", {{0, 0}, {5, 5}}}, {"mask", "bQ=="}, {"frames", 24}, {"seconds", 2},
            {"title", title}};
}

// The stand-in's renders step quickly; the queue polls them every 50 ms.
constexpr double kStep = 0.03;

// The date part of the UTC timestamp, which names the day folder each output lands in.
std::string today() { return utc_timestamp().substr(0, 10); }

// A file with the folders it needs.
void put(const fs::path& path, const std::string& bytes) {
    // Creates the parent folders first, since the model and upload folders do not exist in a fresh
    // home.
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
}

// True only for a running view whose message starts with "drawing" and whose progress is above
// zero. It serves both as the stop test for follow and as the filter over collected views.
bool drawing(const Json& view) {
    return view.value("status", "") == "running" && view.value("message", "").starts_with("drawing") &&
           view.value("progress", 0.0) > 0;
}

// Reads the jobs file fresh on each call. It returns a null Json when the id is absent, so a
// status comparison just fails.
Json saved_job(const fs::path& home, const std::string& id) {
    for (const Json& job : Json::parse(read_file(HomeLayout{home}.jobs())))
        if (job.value("id", "") == id) return job;
    return Json();
}

TEST(JobQueue, APreviewMoveRunsToDoneWithItsOutputAndLibraryLine) {
    JobServer s(testing::stand_in_worker_command("serve", kStep));
    const std::string image = s.upload(kPicture);
    const Json created = s.create_job(move_request(image, "Hello, World!"));
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created["status"], "queued");
    const std::string id = created["id"];

    // follow returns every view it saw, up to the first finished one, so the progress steps can be
    // checked afterwards.
    const std::vector<Json> seen = s.follow(id, testing::finished, 30s);
    const Json& last = seen.back();
    ASSERT_EQ(last["status"], "done") << last.dump();
    std::vector<double> progress;
    for (const Json& view : seen)
        if (drawing(view)) progress.push_back(view["progress"]);
    ASSERT_GE(progress.size(), 2u) << "the worker's messages and progress, copied while it renders";
    // Progress seen while drawing never falls and must rise between the first and last sample.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LT(progress.front(), progress.back());

    // The title "Hello, World!" becomes "hello-world", followed by the job id, in today's folder.
    const std::string output = fmt::format("{}/hello-world-{}.mp4", today(), id);
    EXPECT_EQ(last["output"], output);
    EXPECT_EQ(last["progress"], 1);
    EXPECT_EQ(last["message"], "done");
    EXPECT_TRUE(last["started"].is_string() && last["finished"].is_string());
    EXPECT_FALSE(last.contains("image"));
    EXPECT_EQ(read_file(s.outputs() / output), "stand-in movie");
    // Saved right after the change is seen.
    EXPECT_TRUE(testing::eventually([&] { return saved_job(s.home(), id)["status"] == "done"; }, 5s));

    const Json renders = s.worker_call("/renders", Json::object());
    ASSERT_EQ(renders["renders"].size(), 1u);
    const Json& body = renders["renders"][0];
    EXPECT_EQ(body["id"], id);
    EXPECT_EQ(body["image_path"], (s.home() / "uploads" / image).string());
    EXPECT_EQ(body["output_path"], (s.outputs() / output).string());
    EXPECT_EQ(body["mask"], "bQ==") << "the params travel whole";
    // A preview move is sent without any video model.
    EXPECT_FALSE(body.contains("video_model"));

    const std::string lines = read_file(s.outputs() / "library.jsonl");
    // Exactly one library line per finished job, written compactly and ending in a newline.
    // Members the move lacks are written as null, while the title is left out.
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    const Json entry = Json::parse(lines);
    EXPECT_EQ(compact_json(entry) + "\n", lines);
    EXPECT_EQ(entry["file"], output);
    EXPECT_EQ(entry["job"], id);
    EXPECT_EQ(entry["owner"], "owner");
    EXPECT_EQ(entry["mode"], "move");
    EXPECT_EQ(entry["frames"], 24);
    EXPECT_TRUE(entry["image"].is_null() && entry["plan"].is_null() && entry["width"].is_null());
    EXPECT_FALSE(entry.contains("title"));
    EXPECT_EQ(Json::parse(s.get("/api/library", s.owner()).body), Json::array({entry}));
}

TEST(JobQueue, ACancelDuringTheRenderEndsTheJobCancelled) {
    JobServer s(testing::stand_in_worker_command("long", kStep));
    const std::string id = s.create_job(move_request(s.upload(kPicture), "stop me"))["id"];
    ASSERT_TRUE(drawing(s.follow(id, drawing, 15s).back()));
    EXPECT_EQ(s.post(fmt::format("/api/jobs/{}/cancel", id), Json()).status, 200);

    const Json last = s.follow(id, testing::finished, 15s).back();
    EXPECT_EQ(last["status"], "cancelled");
    EXPECT_EQ(last["message"], "cancelled");
    EXPECT_EQ(last["cancel"], true);
    // The runner passed the cancel on to the worker at least once for this id.
    EXPECT_GE(s.worker_call("/renders", Json::object())["cancels"].value(id, 0), 1);
    EXPECT_FALSE(fs::exists(s.outputs() / "library.jsonl"));
    // A cancelled job writes no library line and logs no failure.
    EXPECT_EQ(read_file(HomeLayout{s.home()}.log()).find(fmt::format("job {} failed", id)), std::string::npos);
}

TEST(JobQueue, AWorkerThatWritesNothingFailsTheJob) {
    JobServer s(testing::stand_in_worker_command("nothing", kStep));
    const std::string id = s.create_job(move_request(s.upload(kPicture), "empty"))["id"];
    const Json last = s.follow(id, testing::finished, 30s).back();
    EXPECT_EQ(last["status"], "failed");
    // A worker that ends without writing its output file turns the job into a failure with this
    // message, and no output is recorded.
    EXPECT_EQ(last["message"], "the worker finished but wrote no video");
    EXPECT_FALSE(last.contains("output"));
    EXPECT_FALSE(fs::exists(s.outputs() / "library.jsonl"));
    // The line follows the status the API shows.
    const std::string line = fmt::format("job {} failed: the worker finished but wrote no video", id);
    // The log line may lag behind the status the API shows, so this polls the log.
    EXPECT_TRUE(testing::eventually(
        [&] { return read_file(HomeLayout{s.home()}.log()).find(line) != std::string::npos; }, 5s));
}

TEST(JobQueue, APictureJobLandsAsPngAndAsAnUpload) {
    JobServer s(testing::stand_in_worker_command("serve", kStep));
    // A model counts as installed once its model.json exists.
    put(s.home() / "models" / "z-image-turbo" / "model.json", "{}");
    const Json created = s.create_job(Json{{"kind", "image"}, {"prompt", "a red cat"}, {"title", "Red Cat"}});
    ASSERT_TRUE(created.is_object());
    const std::string id = created["id"];
    const Json last = s.follow(id, testing::finished, 30s).back();
    ASSERT_EQ(last["status"], "done") << last.dump();

    // The picture's file name comes from the prompt, not from the "Red Cat" title.
    const std::string output = fmt::format("{}/a-red-cat-{}.png", today(), id);  // a picture is titled by its prompt
    EXPECT_EQ(last["output"], output);
    EXPECT_EQ(read_file(s.outputs() / output), kStandInPng);
    // The finished picture is also stored as an upload, named from its own bytes. The job's image
    // member names that upload.
    const std::string name = upload_id(kStandInPng, "png");
    EXPECT_EQ(last["image"], name);
    EXPECT_EQ(read_file(s.home() / "uploads" / name), kStandInPng);
    EXPECT_TRUE(upload_path(s.home(), name));

    const Json entry = Json::parse(read_file(s.outputs() / "library.jsonl"));
    EXPECT_EQ(entry["image"], name);
    EXPECT_EQ(entry["kind"], "image");
    // A picture line writes null for the video-only members mode and frames.
    EXPECT_TRUE(entry["mode"].is_null() && entry["frames"].is_null());

    const Json body = s.worker_call("/renders", Json::object())["renders"][0];
    // image_model is the model's folder. A picture job sends no image_path because it has no input
    // picture.
    EXPECT_EQ(body["image_model"], (s.home() / "models" / "z-image-turbo").string());
    EXPECT_EQ(body["image_kind"], "zimage");
    EXPECT_FALSE(body.contains("image_path"));
}

TEST(JobQueue, AReportedPlanIsKeptInTheJobAndItsLibraryLine) {
    JobServer s(testing::stand_in_worker_command("serve", kStep));
    const Json plan = {{"subject", "box"}, {"action", "walks"}, {"prompt", "a box walks"},
                       {"gait", "walk"},   {"mode", "move"},    {"notes", ""}};
    // The stand-in reports the plan its request carries, as the worker reports the director's for a final move.
    const JobRecord record = new_job_record("owner", job_params_from_json(Json{{"kind", "video"}, {"mode", "move"}, {"quality", "preview"},
                                                                               {"image", s.upload(kPicture)}, {"plan", plan}}));
    const std::string id = record["id"];
    testing::run_async(add_job(*s.server().state().jobs, record));

    const Json last = s.follow(id, testing::finished, 30s).back();
    ASSERT_EQ(last["status"], "done") << last.dump();
    EXPECT_EQ(last["plan"], plan);
    EXPECT_EQ(Json::parse(read_file(s.outputs() / "library.jsonl"))["plan"], plan);
}

TEST(JobQueue, JobsRunOneAtATimeInCreationOrder) {
    JobServer s(testing::stand_in_worker_command("serve", kStep));
    const std::string image = s.upload(kPicture);
    std::vector<std::string> ids;
    for (const char* title : {"one", "two", "three"}) ids.push_back(s.create_job(move_request(image, title))["id"]);
    // Jobs run one at a time in order, so waiting for the last one covers all three.
    ASSERT_TRUE(testing::finished(s.follow(ids.back(), testing::finished, 40s).back()));

    std::vector<std::string> rendered;
    const Json renders = s.worker_call("/renders", Json::object());
    for (const Json& body : renders["renders"]) rendered.push_back(body["id"]);
    EXPECT_EQ(rendered, ids) << renders.dump() << read_file(HomeLayout{s.home()}.log());
    for (const std::string& id : ids) EXPECT_EQ(s.job(id)["status"], "done") << id;
    EXPECT_EQ(Json::parse(s.get("/api/library", s.owner()).body).size(), 3u);
}

TEST(JobQueue, AServerStoppedMidRenderLeavesTheJobToBeQueuedAgain) {
    JobServer s(testing::stand_in_worker_command("long", kStep));
    const std::string id = s.create_job(move_request(s.upload(kPicture), "interrupted"))["id"];
    ASSERT_TRUE(drawing(s.follow(id, drawing, 15s).back()));
    s.server().stop();
    ASSERT_TRUE(s.server().wait());

    // Stopping the server leaves the saved status "running", not failed.
    EXPECT_EQ(saved_job(s.home(), id)["status"], "running") << "a stop is not a failure of the job";
    auto store = load_job_store(s.home()).value();
    // Loading the store again turns the running job back to "queued", so it runs after a restart.
    const std::optional<JobRecord> again = store->find(id);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["status"], "queued");
}

// --- the render request of each kind of job, without a worker ---

struct PlanCase {
    const char* name;
    // The job params passed to plan_render.
    Json params;
    std::vector<const char*> installed;  // model ids
    Json settings;                       // besides the outputs folder
    const char* error;                   // nullptr: planned
    std::vector<const char*> present;    // members of the request
    std::vector<const char*> absent;
};

TEST(PlanRender, ModelsPerRoleAndTheFailureTexts) {
    const std::string picture = "0123456789abcdef0123456789abcdef.png";
    const Json move = {{"kind", "video"}, {"mode", "move"}, {"quality", "preview"}, {"image", picture}};
    auto with = [](Json base, const Json& more) {
        base.update(more);
        return base;
    };
    const Json final_move = with(move, {{"quality", "final"}});
    const Json scene = with(move, {{"mode", "scene"}, {"quality", "final"}});
    const std::vector<const char*> video_and_director = {"wan2.2-ti2v-5b", "qwen3-vl-8b"};

    const std::vector<PlanCase> cases = {
        {"picture without a picture model", {{"kind", "image"}}, {}, {}, kNeedPictureModelText.data(), {}, {}},
        {"picture", {{"kind", "image"}}, {"z-image-turbo"}, {}, nullptr, {"image_model", "image_kind"}, {"image_path"}},
        {"movie whose picture is gone", with(move, {{"image", "ffffffffffffffffffffffffffffffff.png"}}), {}, {},
         kPictureGoneText.data(), {}, {}},
        {"preview move", move, video_and_director, {}, nullptr, {"image_path"}, {"video_model", "director_model"}},
        {"final move without a video model", final_move, {"qwen3-vl-8b"}, {}, kNeedVideoModelText.data(), {}, {}},
        {"final move", final_move, video_and_director, {}, nullptr,
         {"video_model", "video_kind", "director_model", "director_kind"}, {}},
        {"final move, autoDirect false", final_move, video_and_director, {{"autoDirect", false}}, nullptr,
         {"video_model"}, {"director_model", "director_kind"}},
        {"final move, autoDirect a text", final_move, video_and_director, {{"autoDirect", "no"}}, nullptr,
         {"director_model"}, {}},
        {"final move, autoDirect 0", final_move, video_and_director, {{"autoDirect", 0}}, nullptr, {"director_model"}, {}},
        {"final move without a director", final_move, {"wan2.2-ti2v-5b"}, {}, nullptr, {"video_model"},
         {"director_model"}},
        {"final stretch", with(final_move, {{"mode", "stretch"}}), video_and_director, {}, nullptr, {},
         {"video_model", "director_model"}},
        {"final scene", scene, {"wan2.2-ti2v-5b", "big-lama"}, {}, nullptr, {"video_model", "fill_model"}, {}},
        {"final scene with realism 0", with(scene, {{"realism", 0}}), {"wan2.2-ti2v-5b", "big-lama"}, {}, nullptr,
         {"fill_model"}, {"video_model"}},
        {"final scene without models", scene, {}, {}, nullptr, {}, {"video_model", "fill_model"}},
        {"preview scene", with(scene, {{"quality", "preview"}}), {"wan2.2-ti2v-5b"}, {}, nullptr, {},
         {"video_model"}},
    };
    // Each case gets its own home and outputs folder, so installed models never carry over between
    // cases.
    for (const PlanCase& c : cases) {
        testing::TempDir home, outputs;
        // Settings that are not an object count as empty. The outputs folder is always set on top.
        Json settings = c.settings.is_object() ? c.settings : Json::object();
        settings["outputs"] = outputs.path().string();
        ASSERT_TRUE(testing::replace_settings(home.path(), settings));
        put(home.path() / "uploads" / picture, kPicture);
        for (const char* model : c.installed) put(home.path() / "models" / model / "model.json", "{}");
        const Json job = {{"id", "j0123456789"}, {"params", c.params}};

        // plan_render reads the installed models, the settings and the upload from the home
        // folder.
        Result<RenderPlan> plan = plan_render(home.path(), job);
        if (c.error) {
            ASSERT_FALSE(plan) << c.name;
            EXPECT_EQ(plan.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(plan) << c.name << ": " << plan.error();
        const Json& body = plan->body;
        for (const char* key : c.present) EXPECT_TRUE(body.contains(key)) << c.name << " lacks " << key;
        for (const char* key : c.absent) EXPECT_FALSE(body.contains(key)) << c.name << " has " << key;
        EXPECT_EQ(body["id"], "j0123456789") << c.name;
        EXPECT_EQ(body["output_path"], plan->full.string()) << c.name;
        // A successful plan has already created the day folder for its output, and full is always
        // the outputs folder joined with relative.
        EXPECT_TRUE(fs::is_directory(plan->full.parent_path())) << c.name;
        EXPECT_EQ(plan->full, outputs.path() / plan->relative) << c.name;
    }
}

TEST(PlanRender, ModelPathsAndKinds) {
    testing::TempDir home, outputs;
    ASSERT_TRUE(testing::replace_settings(home.path(), Json{{"outputs", outputs.path().string()}}));
    put(home.path() / "uploads" / "0123456789abcdef0123456789abcdef.png", kPicture);
    for (const char* model : {"wan2.2-ti2v-5b", "qwen3-vl-8b", "big-lama"})
        put(home.path() / "models" / model / "model.json", "{}");
    const fs::path models = home.path() / "models";

    const Json move = {{"kind", "video"}, {"mode", "move"}, {"quality", "final"}, {"gait", "run"},
                       {"image", "0123456789abcdef0123456789abcdef.png"}, {"video_model", "from the caller"}};
    Result<RenderPlan> plan = plan_render(home.path(), Json{{"id", "j00000000aa"}, {"params", move}});
    ASSERT_TRUE(plan) << plan.error();
    // The installed model's path replaces any video_model the params carry.
    EXPECT_EQ(plan->body["video_model"], (models / "wan2.2-ti2v-5b").string()) << "set over the params' own";
    EXPECT_EQ(plan->body["video_kind"], "wan");
    EXPECT_EQ(plan->body["director_model"], (models / "qwen3-vl-8b").string());
    EXPECT_EQ(plan->body["director_kind"], "qwen-vl");
    // Without a title the file is named after the gait, here "run", followed by the id.
    EXPECT_EQ(plan->relative, utc_timestamp().substr(0, 10) + "/run-j00000000aa.mp4") << "the gait without a title";

    Json scene = move;
    scene["mode"] = "scene";
    plan = plan_render(home.path(), Json{{"id", "j00000000bb"}, {"params", scene}});
    ASSERT_TRUE(plan) << plan.error();
    // The fill model points to a file inside its folder rather than the folder itself.
    EXPECT_EQ(plan->body["fill_model"], (models / "big-lama" / "big-lama.pt").string());

    // An id containing "../" is refused with this message.
    Result<RenderPlan> damaged = plan_render(home.path(), Json{{"id", "../j1"}, {"params", move}});
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), "this job's id is damaged");
}

}  // namespace
}  // namespace bc
