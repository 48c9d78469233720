// Uploads and the job routes against the real server.

#include <gtest/gtest.h>

#include "home/settings.hpp"
#include "http_client.hpp"
#include "jobs/job_requests.hpp"
#include "picture_headers.hpp"
#include "server/routes.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::base64;
using testing::HeaderList;
using testing::http_request;
using testing::read_file;
using testing::TestServer;

// Built with an explicit length of 19 because the literal holds NUL bytes, which would end a
// string built from the plain pointer early. The server names an upload of these bytes with
// ".png", as UploadStoresExactlyTheSentBytes checks.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xFF\x00\x7F", 19);

// Each test gets its own TestServer running app_routes with a fresh home, plus two access keys. A
// job's owner is the key's name, so jobs made with phone_key show "phone".
class JobRoutes : public ::testing::Test {
protected:
    JobRoutes() {
        // The uploads folder must exist before any test runs, because UploadRefusals calls
        // fs::is_empty on it and that throws for a missing path.
        fs::create_directory(server.state().home / "uploads");
        // The result is dereferenced without a check, so key creation must succeed here. Both keys
        // exist before the first request is sent.
        phone_key = *create_access_key(home(), "phone");
        tablet_key = *create_access_key(home(), "tablet");
    }

    const fs::path& home() { return server.state().home; }
    // A model counts as installed by its model.json.
    void install(const std::string& model) {
        fs::create_directories(home() / "models" / model);
        testing::write_file(home() / "models" / model / "model.json", "{}");
    }
    // The owner's token, sent as x-bc-token, sees every job. The access keys below only see their
    // own.
    HeaderList owner() { return {{"x-bc-token", server.state().token}}; }
    // Access keys travel in the x-bc-key header. KeyHoldersSeeOnlyTheirOwnJobs also passes one as
    // the k query parameter.
    HeaderList key(const std::string& k) { return {{"x-bc-key", k}}; }

    testing::HttpReply post(const std::string& target, const HeaderList& who, const Json& body) {
        // Copies the caller's headers so adding content-type never changes the list passed in.
        HeaderList headers = who;
        headers.emplace_back("content-type", "application/json");
        return http_request(server.port(), "POST", target, headers, body.dump());
    }
    testing::HttpReply get(const std::string& target, const HeaderList& who) {
        return http_request(server.port(), "GET", target, who);
    }
    // Sends the bytes base64-encoded as the owner and returns the id from the reply. Equal bytes
    // give an equal id, so repeated calls reuse one upload.
    std::string upload(const std::string& bytes) {
        auto reply = post("/api/upload", owner(), {{"data", base64(bytes)}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body)["id"];
    }
    // A minimal preview move with no quality member. It needs no installed model, so create
    // succeeds on a bare home.
    Json move_request() {
        return {{"image", upload(kPng)}, {"path", {{0, 0}, {5, 5}}}, {"mask", "bQ=="}, {"frames", 24}, {"seconds", 2}};
    }
    Json create(const HeaderList& who) {
        auto reply = post("/api/jobs", who, move_request());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body);
    }

    TestServer server{app_routes()};
    std::string phone_key, tablet_key;
};

// The data URL prefix claims GIF, but the id still ends with ".png", so the type comes from the
// bytes and not the prefix. The id is 36 characters: 32 before the 4 of ".png".
TEST_F(JobRoutes, UploadStoresExactlyTheSentBytes) {
    auto reply = post("/api/upload", key(phone_key), {{"data", "data:image/gif;base64," + base64(kPng)}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string id = Json::parse(reply.body)["id"];
    EXPECT_TRUE(id.ends_with(".png")) << id;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(read_file(home() / "uploads" / id), kPng);

    // The bare base64 of the same bytes is the same upload.
    auto again = post("/api/upload", owner(), {{"data", base64(kPng) + "\n"}});
    // The same bytes, without the prefix and with a trailing newline, give the identical reply and
    // id. A trailing newline is accepted, while a newline inside the text is refused in
    // UploadRefusals.
    EXPECT_EQ(again.body, reply.body);
    std::size_t files = 0;
    // Counting entries shows the second upload neither added a file nor left a temporary one.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home() / "uploads")) ++files;
    EXPECT_EQ(files, 1u) << "no temporary file stays behind";
}

TEST_F(JobRoutes, UploadRefusals) {
    struct Case {
        HeaderList who;
        Json body;
        int status;
        std::string body_text;
    };
    // The first case shows credentials are checked before the body. Base64 of the 19 test bytes is
    // 28 characters, so dropping the first leaves 27, which is not a whole number of 4-character
    // groups. Valid base64 of a GIF signature is still refused as the wrong picture type.
    const Case cases[] = {
        {{}, {{"data", base64(kPng)}}, 401, R"({"error":"an access key is needed"})"},
        {owner(), {{"data", base64(kPng).substr(1)}}, 400, R"({"error":"the picture is not base64"})"},
        {owner(), {{"data", "iVBO\nRw=="}}, 400, R"({"error":"the picture is not base64"})"},
        {owner(), Json::object(), 400, R"({"error":"send a PNG, JPEG or WebP picture"})"},
        {owner(), {{"data", 5}}, 400, R"({"error":"send a PNG, JPEG or WebP picture"})"},
        {owner(), Json::array(), 400, R"({"error":"send a PNG, JPEG or WebP picture"})"},
        {owner(), {{"data", base64("GIF89a")}}, 400, R"({"error":"send a PNG, JPEG or WebP picture"})"},
    };
    for (const Case& c : cases) {
        auto reply = post("/api/upload", c.who, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.body_text) << c.body;
    }
    // No refused upload may leave a file behind.
    EXPECT_TRUE(fs::is_empty(home() / "uploads"));
}

TEST_F(JobRoutes, NewJobAnswersItsViewAndKeepsItsParams) {
    const Json view = create(key(phone_key));
    std::vector<std::string> keys;
    for (const auto& [k, v] : view.items()) keys.push_back(k);
    // The view holds exactly these seven members. The params stay out of the view and live only in
    // jobs.json.
    EXPECT_EQ(keys, (std::vector<std::string>{"created", "id", "kind", "message", "owner", "progress", "status"}));
    EXPECT_EQ(view["kind"], "video");
    EXPECT_EQ(view["owner"], "phone");
    EXPECT_EQ(view["status"], "queued");
    EXPECT_EQ(view["message"], "waiting");
    EXPECT_EQ(view["progress"], 0);

    // Read straight after create answers, with no waiting.
    const Json file = Json::parse(read_file(home() / "jobs.json"));
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["id"], view["id"]);
    EXPECT_EQ(file[0]["params"]["mode"], "move");
    EXPECT_EQ(file[0]["params"]["seconds"], 2.0);
    // No space anywhere in the file shows it is written compactly.
    EXPECT_EQ(read_file(home() / "jobs.json").find(' '), std::string::npos) << "compact";

    auto listed = get("/api/jobs", key(phone_key));
    EXPECT_EQ(Json::parse(listed.body), Json::array({view}));
}

TEST_F(JobRoutes, RefusedRequestMakesNoJob) {
    Json request = move_request();
    // A frame count sent as a floating number is refused even when its value is whole.
    request["frames"] = 24.0;
    auto reply = post("/api/jobs", owner(), request);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, compact_json(Json{{"error", kFramesError}}));
    auto nobody = post("/api/jobs", {}, move_request());
    EXPECT_EQ(nobody.status, 401);
    EXPECT_EQ(get("/api/jobs", owner()).body, "[]");
    // A refused or unauthenticated create never writes the jobs file at all.
    EXPECT_FALSE(fs::exists(home() / "jobs.json"));
}

TEST_F(JobRoutes, FarPointsOfAPhotoShownTurnedMakeNoJob) {
    // Stored 600 wide and 512 high, shown turned: 512 x 600.
    const std::string photo = upload(testing::jpeg_header(600, 512, 6));
    struct Case {
        Json body;
        int status;
        std::string body_text;  // of a refusal
    };
    // The accepted point is 11 times the shown size on each side: 5632 = 11 × 512 and 6600 = 11 ×
    // 600. The first case is refused only because it lies far beyond that. The second shows the dy
    // range is -6000 to 6000.
    const Case cases[] = {
        {{{"image", photo}, {"path", {{0, 0}, {1e308, 1e308}}}, {"mask", "bQ=="}, {"frames", 24}, {"seconds", 2}},
         400, R"({"error":"path: a point lies too far outside the picture"})"},
        {{{"mode", "scene"}, {"image", photo}, {"objects", {{{"mask", "bQ=="}, {"end", {{"dy", 6001}}}}}},
          {"frames", 24}, {"seconds", 2}},
         400, R"({"error":"dy: -6000 to 6000"})"},
        {{{"image", photo}, {"path", {{0, 0}, {5632, 6600}}}, {"mask", "bQ=="}, {"frames", 24}, {"seconds", 2}},
         200, ""},
    };
    for (const Case& c : cases) {
        auto reply = post("/api/jobs", owner(), c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        if (c.status == 400) { EXPECT_EQ(reply.body, c.body_text); }
    }
    // Only the last case made a job.
    EXPECT_EQ(Json::parse(get("/api/jobs", owner()).body).size(), 1u);
}

TEST_F(JobRoutes, KeyHoldersSeeOnlyTheirOwnJobs) {
    const Json mine = create(key(phone_key));
    const Json theirs = create(key(tablet_key));
    const Json owners = create(owner());
    EXPECT_EQ(Json::parse(get("/api/jobs", key(phone_key)).body), Json::array({mine}));
    EXPECT_EQ(Json::parse(get("/api/jobs?k=" + tablet_key, {}).body), Json::array({theirs}));
    // The owner's list holds all three jobs in creation order.
    EXPECT_EQ(Json::parse(get("/api/jobs", owner()).body), Json::array({mine, theirs, owners}));
    auto nobody = get("/api/jobs", {});
    EXPECT_EQ(nobody.status, 401);
    EXPECT_EQ(nobody.body, R"({"error":"an access key is needed"})");
}

TEST_F(JobRoutes, CancellingAQueuedJob) {
    const Json job = create(key(phone_key));
    const std::string cancel = "/api/jobs/" + job["id"].get<std::string>() + "/cancel";

    // Without credentials the answer is 401. Another key holder gets 400, answered the same as an
    // unknown id.
    for (const HeaderList& who : {key(tablet_key), HeaderList{}}) {
        auto refused = post(cancel, who, Json::object());
        EXPECT_EQ(refused.status, who.empty() ? 401 : 400);
    }
    EXPECT_EQ(post(cancel, key(tablet_key), Json::object()).body, R"({"error":"no such job"})");
    EXPECT_EQ(post("/api/jobs/j0000000000/cancel", owner(), Json::object()).body, R"({"error":"no such job"})");

    auto done = post(cancel, key(phone_key), Json::object());
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, R"({"ok":true})");
    const Json listed = Json::parse(get("/api/jobs", owner()).body);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "cancelled");
    // A queued job that is cancelled keeps its "waiting" message but gains a finished time.
    EXPECT_EQ(listed[0]["message"], "waiting");
    EXPECT_TRUE(listed[0].contains("finished"));
    EXPECT_EQ(Json::parse(read_file(home() / "jobs.json"))[0]["status"], "cancelled");

    // Cancelling it again changes nothing and writes nothing.
    testing::write_file(home() / "jobs.json", "marker");
    EXPECT_EQ(post(cancel, owner(), Json::object()).body, R"({"ok":true})");
    EXPECT_EQ(read_file(home() / "jobs.json"), "marker");
}

TEST_F(JobRoutes, PicturesNeedAnInstalledPictureModel) {
    const Json request = {{"kind", "image"}, {"prompt", "a fox"}, {"seed", 5}};
    auto refused = post("/api/jobs", owner(), request);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body)["error"],
              "making pictures needs a picture model: Models \xE2\x86\x92 Z-Image-Turbo");

    install("z-image-turbo");
    auto made = post("/api/jobs", owner(), request);
    ASSERT_EQ(made.status, 200) << made.body;
    const Json file = Json::parse(read_file(home() / "jobs.json"));
    // The stored params gain defaults: 1280 by 720, zero steps, and the prompt as title.
    EXPECT_EQ(file[0]["params"], Json::parse(R"({"height":720,"kind":"image","prompt":"a fox","seed":5,"steps":0,)"
                                             R"("title":"a fox","width":1280})"));
}

TEST_F(JobRoutes, FinalMovesNeedAnInstalledVideoModel) {
    Json request = move_request();
    request["quality"] = "final";
    auto refused = post("/api/jobs", owner(), request);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body)["error"],
              "a final video needs a video model: Models \xE2\x86\x92 Wan 2.2 TI2V-5B");
    // Only final quality needs the video model. The same request without it made a job in
    // NewJobAnswersItsViewAndKeepsItsParams.
    install("wan2.2-ti2v-5b");
    EXPECT_EQ(post("/api/jobs", owner(), request).status, 200);
}

}  // namespace
}  // namespace bc
