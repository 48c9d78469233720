// The tool routes (/api/segment, /api/analyze, /api/plate, /api/extend,
// /api/direct) through the real server against the stand-in worker, which
// records each tool request and answers as a test tells it.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "home/home.hpp"
#include "job_server.hpp"
#include "picture_headers.hpp"
#include "runtime/setup.hpp"
#include "runtime/worker_process.hpp"
#include "server/app_state.hpp"
#include "server/tool_routes.hpp"
#include "stand_in_worker.hpp"
#include "storage/uploads.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::JobServer;
using testing::read_file;
using testing::write_file;

// The upload route looks at the first bytes only; the stand-in never reads the picture.
const std::string kPicture = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\x01\x00\x7F", 19);
// The stand-in's pictures and masks.
const std::string kStandInPng = testing::stand_in_png();
const std::string kStandInPngUrl = "data:image/png;base64," + testing::base64(kStandInPng);
// A well-formed upload id with no picture behind it.
const std::string kNoSuchUpload = "0123456789abcdef0123456789abcdef.png";

// Installed as far as the server can tell: the folder holds model.json.
void mark_installed(const fs::path& home, const std::string& id) {
    fs::create_directories(home / "models" / id);
    write_file(home / "models" / id / "model.json", R"({"id":")" + id + R"("})");
}

// Sends exactly the given headers plus the JSON content type. With an empty list no access key
// goes out, which the 401 checks need; s.post gets past that check.
HttpReply post_as(JobServer& s, const std::string& target, const Json& body, testing::HeaderList headers) {
    headers.emplace_back("content-type", "application/json");
    return testing::http_request(s.server().port(), "POST", target, headers, body.dump());
}

// Gives the "error" field of an object reply. A body that does not parse, or is not an object,
// gives an empty string, so expectations fail instead of throwing.
std::string error_of(const HttpReply& reply) {
    auto json = parse_json(reply.body);
    return json && json->is_object() ? json->value("error", "") : "";
}

// Gives a null Json for a body that does not parse, so indexing a bad reply fails an expectation
// rather than the test run.
Json body_of(const HttpReply& reply) {
    auto json = parse_json(reply.body);
    return json ? *json : Json();
}

// The tool requests the stand-in worker has had, oldest first.
Json tool_calls(JobServer& s) { return s.worker_call("/tool-calls", Json::object())["calls"]; }

// The stand-in takes its answers once it runs; any tool request starts it.
void set_answers(JobServer& s, const std::string& image, const Json& answers) {
    // Plate is refused for no missing model, so it can start the worker whatever is installed.
    // That start adds one plate entry to the worker's tool calls before the answers are set.
    if (!worker_running(*s.server().state().worker)) { ASSERT_EQ(s.post("/api/plate", {{"image", image}}).status, 200); }
    s.worker_call("/tool-answers", answers);
}

// True once a tool request has launched the worker process held in the server state.
bool worker_started(JobServer& s) { return worker_running(*s.server().state().worker); }

Json move_body(const std::string& image) {
    return {{"image", image}, {"mask", kStandInPngUrl}, {"path", {{10, 10}, {40, 20}}}, {"frames", 24}, {"seconds", 2}};
}

// One tool route: its server path, a builder for an otherwise valid body around a given image id,
// and the worker path the server forwards it to.
struct Tool {
    std::string path;
    std::function<Json(const std::string& image)> body;
    std::string worker_path;
    std::string no_model;  // the refusal without its model; empty when it needs none
};

// Built once as a static. The order matters, because tools()[0] is taken as the segment route
// further down.
const std::vector<Tool>& tools() {
    static const std::vector<Tool> list = {
        {"/api/segment", [](const std::string& image) { return Json{{"image", image}, {"x", 10}, {"y", 20}}; },
         "/segment", "selection needs SAM 2.1: Models -> install SAM 2.1 small or large"},
        {"/api/analyze", [](const std::string& image) { return Json{{"image", image}}; }, "/analyze",
         "finding objects needs SAM 2.1: settings \u2192 Models"},
        {"/api/plate", [](const std::string& image) { return Json{{"image", image}, {"masks", {kStandInPngUrl}}}; },
         "/plate", ""},
        {"/api/extend",
         [](const std::string& image) { return Json{{"image", image}, {"width", 1920}, {"height", 1080}}; },
         "/extend", ""},
        {"/api/direct", [](const std::string& image) { return move_body(image); }, "/direct",
         "this needs an understanding model: Models \u2192 Qwen3-VL"},
    };
    return list;
}

// Each refusal must come from the server before the worker is touched. The order is the access key
// (401), then the upload id (400), then the model (400).
TEST(ToolRoutes, EachRouteChecksItsCallerThenTheUploadThenItsModelThenTheWorker) {
    JobServer s(testing::stand_in_worker_command());
    const std::string image = s.upload(kPicture);
    ASSERT_FALSE(image.empty());

    // Nothing here may start the worker.
    for (const Tool& tool : tools()) {
        SCOPED_TRACE(tool.path);
        // The image id is bad as well, so a 401 here proves the key is checked before the upload.
        HttpReply nobody = post_as(s, tool.path, tool.body(kNoSuchUpload), {});
        EXPECT_EQ(nobody.status, 401);
        EXPECT_EQ(error_of(nobody), "an access key is needed");
        // Three bad ids: well-formed but absent, a path climbing out of the uploads folder, and
        // empty. All get the same refusal.
        for (const std::string& missing : {kNoSuchUpload, std::string("../../settings.json"), std::string()}) {
            HttpReply reply = s.post(tool.path, tool.body(missing));
            EXPECT_EQ(reply.status, 400) << missing;
            EXPECT_EQ(error_of(reply), "upload the picture first") << missing;
        }
        // Plate and extend have no model to lack. With a real upload they would reach the worker,
        // so skipping them keeps the worker unstarted for the check below.
        if (tool.no_model.empty()) continue;
        HttpReply reply = s.post(tool.path, tool.body(image));
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(error_of(reply), tool.no_model);
    }
    EXPECT_FALSE(worker_started(s));

    mark_installed(s.home(), "sam2.1-small");
    mark_installed(s.home(), "qwen3-vl-8b");
    for (const Tool& tool : tools()) {
        SCOPED_TRACE(tool.path);
        EXPECT_EQ(s.post(tool.path, tool.body(image)).status, 200);
    }
    EXPECT_TRUE(worker_started(s));

    // The worker's own failure, whatever its status, reaches the caller as 502 with its text.
    Json failing = Json::object();
    // Each worker path fails with status 500 and a text naming that path, so every route's 502 can
    // be matched to its own tool.
    for (const Tool& tool : tools())
        failing[tool.worker_path] = {{"status", 500}, {"body", {{"error", "RuntimeError: " + tool.worker_path}}}};
    set_answers(s, image, failing);
    // The successful analyze above kept its answer beside the picture. Without removing it,
    // analyze would answer from the file and never meet the failing worker.
    fs::remove(uploads_dir(s.home()) / (image + ".objects.json"));
    for (const Tool& tool : tools()) {
        SCOPED_TRACE(tool.path);
        HttpReply reply = s.post(tool.path, tool.body(image));
        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(error_of(reply), "RuntimeError: " + tool.worker_path);
    }
    // Segment now gets a body that is plain text rather than JSON, which must also become a 502
    // with its own message.
    set_answers(s, image, {{"/segment", {{"text", "<html>no</html>"}}}});
    HttpReply not_json = s.post("/api/segment", tools()[0].body(image));
    EXPECT_EQ(not_json.status, 502);
    EXPECT_EQ(error_of(not_json), "the worker answered something that is not JSON");
    // The failing analyze left no kept file, so only good worker answers are stored.
    EXPECT_FALSE(fs::exists(uploads_dir(s.home()) / (image + ".objects.json")));
}

// Two ways the worker cannot start: the runtime lacks its ready marker, or the worker process
// exits while starting. Each must turn every route into a 503.
TEST(ToolRoutes, AWorkerThatCannotStartIsA503ForEveryRoute) {
    struct Case {
        const char* what;
        std::string python;
        bool ready;
        std::string text;  // the start of the message
    };
    const std::vector<Case> cases = {
        {"no runtime", testing::stand_in_worker_command(), false, std::string(kRuntimeNotSetUpText)},
        {"a worker that dies", testing::stand_in_worker_command("die"), true, "the Python worker stopped while starting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobServer s(c.python);
        // The ready marker lives two folders above the Python executable. Removing it makes the
        // runtime look not set up, so the worker is never launched.
        if (!c.ready) fs::remove(python_exe_path(s.home()).parent_path().parent_path() / kReadyMarker);
        mark_installed(s.home(), "sam2.1-small");
        mark_installed(s.home(), "qwen3-vl-8b");
        const std::string image = s.upload(kPicture);
        for (const Tool& tool : tools()) {
            SCOPED_TRACE(tool.path);
            HttpReply reply = s.post(tool.path, tool.body(image));
            EXPECT_EQ(reply.status, 503);
            EXPECT_TRUE(error_of(reply).starts_with(c.text)) << reply.body;
        }
        // A failed start writes no analysis beside the picture.
        EXPECT_FALSE(fs::exists(uploads_dir(s.home()) / (image + ".objects.json")));
    }
}

// Checks segment's body validation, then the exact request it forwards, then how a site catalog's
// selection model is resolved.
TEST(ToolRoutes, SegmentSendsThePointAndTheChosenSelectionModel) {
    JobServer s(testing::stand_in_worker_command());
    const std::string image = s.upload(kPicture);
    mark_installed(s.home(), "sam2.1-small");

    struct Case {
        Json body;
        int status;
        std::string error;
    };
    // Missing, null or string coordinates are refused by field name, and negatives as not being
    // picture pixels. Zero, fractions and 1e6 pass, since this header gives no picture size to
    // bound them.
    const std::vector<Case> cases = {
        {{{"image", image}, {"x", "12"}, {"y", 3}}, 400, "x"},
        {{{"image", image}, {"y", 3}}, 400, "x"},
        {{{"image", image}, {"x", 12}}, 400, "y"},
        {{{"image", image}, {"x", 12}, {"y", nullptr}}, 400, "y"},
        {{{"image", image}, {"x", -1}, {"y", 3}}, 400, "x and y are picture pixels"},
        {{{"image", image}, {"x", 3}, {"y", -0.5}}, 400, "x and y are picture pixels"},
        {{{"image", image}, {"x", 0}, {"y", 0}}, 200, ""},
        {{{"image", image}, {"x", 10}, {"y", 20.5}}, 200, ""},
        {{{"image", image}, {"x", 1e6}, {"y", 2}}, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        HttpReply reply = s.post("/api/segment", c.body);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200) { EXPECT_EQ(body_of(reply)["masks"].size(), 3u); }
        else EXPECT_EQ(error_of(reply), c.error);
    }
    // Only the three accepted cases reached the worker, oldest first: (0,0), (10,20.5), (1e6,2).
    // So calls[1] is the (10,20.5) click.
    const Json calls = tool_calls(s);
    ASSERT_EQ(calls.size(), 3u);
    const Json& sent = calls[1]["body"];
    EXPECT_EQ(sent["image_path"], (uploads_dir(s.home()) / image).string());
    // The JSON integer 10 in the request body must arrive as 10.0.
    EXPECT_TRUE(sent["x"].is_number_float()) << "an integer click goes as a float";
    EXPECT_EQ(sent["x"], 10.0);
    EXPECT_EQ(sent["y"], 20.5);
    // For sam2.1-small the checkpoint is sam2.1_hiera_small.pt inside its model folder, sent with
    // the small hiera config.
    EXPECT_EQ(sent["checkpoint"], (s.home() / "models" / "sam2.1-small" / "sam2.1_hiera_small.pt").string());
    EXPECT_EQ(sent["config"], "configs/sam2.1/sam2.1_hiera_s.yaml");
    EXPECT_EQ(calls[2]["body"]["x"], 1e6) << "a header that tells no size leaves the point to the worker";

    // A site's selection model may not name weights outside its own folder.
    const fs::path folder = s.home() / "models" / "site-sam";
    // Catalog file names paired with the checkpoint expected. A relative name stays inside
    // site-sam's folder. A climbing path, an absolute path or a non-string each leave only the
    // folder itself, ending in a separator from folder / "".
    const std::vector<std::pair<Json, std::string>> weights = {
        {"weights/s.pt", (folder / "weights/s.pt").string()},
        {"../../token", (folder / "").string()},
        {"/etc/passwd", (folder / "").string()},
        {7, (folder / "").string()},
    };
    mark_installed(s.home(), "site-sam");
    for (const auto& [name, checkpoint] : weights) {
        SCOPED_TRACE(name.dump());
        // Rewritten each round as a single catalog entry with role "select". The request must then
        // use site-sam's file and config, even with sam2.1-small still installed.
        write_file(s.home() / "catalog.json", Json::array({{{"id", "site-sam"}, {"role", "select"}, {"repo", "a/b"},
                                                            {"files", {name}}, {"config", "c.yaml"}}})
                                                  .dump());
        ASSERT_EQ(s.post("/api/segment", {{"image", image}, {"x", 1}, {"y", 1}}).status, 200);
        const Json last = tool_calls(s).back()["body"];
        EXPECT_EQ(last["checkpoint"], checkpoint);
        EXPECT_EQ(last["config"], "c.yaml");
    }
}

// The first analysis is asked of the worker and kept as image + ".objects.json". Later requests
// answer from that file while it holds a usable analysis.
TEST(ToolRoutes, AnAnalysisIsKeptBesideThePictureAndAnsweredFromThere) {
    JobServer s(testing::stand_in_worker_command());
    const std::string image = s.upload(kPicture);
    mark_installed(s.home(), "sam2.1-small");
    const fs::path kept = uploads_dir(s.home()) / (image + ".objects.json");
    const Json objects = {{"width", 4}, {"height", 2}, {"objects", Json::array({{{"id", 0}, {"parent", nullptr}}})}};
    set_answers(s, image, {{"/analyze", {{"body", objects}}}});

    HttpReply first = s.post("/api/analyze", {{"image", image}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(*first.header("content-type"), "application/json");
    // The reply is the worker's JSON serialized again, keys in sorted order. The same bytes are
    // written to the kept file.
    EXPECT_EQ(first.body, R"({"height":2,"objects":[{"id":0,"parent":null}],"width":4})");
    EXPECT_EQ(read_file(kept), first.body);
    const Json sent = tool_calls(s).back()["body"];
    // The analyze request holds exactly three fields: the picture path, the checkpoint and the
    // config.
    EXPECT_EQ(sent, Json({{"image_path", (uploads_dir(s.home()) / image).string()},
                          {"checkpoint", (s.home() / "models" / "sam2.1-small" / "sam2.1_hiera_small.pt").string()},
                          {"config", "configs/sam2.1/sam2.1_hiera_s.yaml"}}));

    // Kept answers go out byte for byte; damaged ones are analysed again and replaced.
    struct Case {
        const char* what;
        std::string file;
        bool asks_worker;
    };
    // A kept file that is a valid object is served as it is, even with different spacing and no
    // height. Truncated text, invalid UTF-8, an empty file or a JSON array make the route ask the
    // worker again and overwrite the file.
    const std::vector<Case> cases = {
        {"the kept answer", first.body, false},
        {"a hand-written analysis", "{ \"objects\": [],\n  \"width\": 1 }", false},
        {"text cut short", first.body.substr(0, 20), true},
        {"not UTF-8", "{\"a\": \"\xFF\"}", true},
        {"an empty file", "", true},
        {"JSON that is no analysis", "[1, 2]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(kept, c.file);
        // Counting calls before and after each request shows whether this request reached the
        // worker.
        const std::size_t before = tool_calls(s).size();
        HttpReply reply = s.post("/api/analyze", {{"image", image}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.asks_worker ? first.body : c.file);
        EXPECT_EQ(tool_calls(s).size(), before + (c.asks_worker ? 1 : 0));
        EXPECT_EQ(read_file(kept), c.asks_worker ? first.body : c.file);
    }

    // A kept analysis needs neither a model nor a worker.
    JobServer cold(testing::stand_in_worker_command("die"));
    const std::string cold_image = cold.upload(kPicture);
    write_file(uploads_dir(cold.home()) / (cold_image + ".objects.json"), first.body);
    HttpReply reply = cold.post("/api/analyze", {{"image", cold_image}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, first.body);
    EXPECT_FALSE(worker_started(cold));
}

// Tests plate_masks directly, with no server. It must turn any body into an array of mask texts.
TEST(ToolRoutes, PlateMasksAreCutToTwelveTextsUnderThirtyMillionBytes) {
    // A text of 29,999,999 bytes is kept and one of 30,000,000 is dropped, so each mask must be
    // strictly under thirty million bytes.
    const std::string almost(29'999'999, 'a'), too_long(30'000'000, 'a');
    struct Case {
        const char* what;
        Json body;
        Json masks;
    };
    // thirteen holds m0..m12, and twelve drops m12. eleven is with_number without m12 and without
    // the 7 at index 2. So the first twelve entries are taken before non-strings are dropped,
    // leaving eleven.
    Json thirteen = Json::array();
    for (int i = 0; i < 13; ++i) thirteen.push_back("m" + std::to_string(i));
    Json with_number = thirteen;
    with_number[2] = 7;
    Json twelve = thirteen;
    twelve.erase(12);
    Json eleven = with_number;
    eleven.erase(12);
    eleven.erase(2);
    const std::vector<Case> cases = {
        {"no masks", Json::object(), Json::array()},
        {"masks that are no list", {{"masks", "m0"}}, Json::array()},
        {"a body that is no object", Json::array({"m0"}), Json::array()},
        {"thirteen masks", {{"masks", thirteen}}, twelve},
        {"a number among them", {{"masks", with_number}}, eleven},
        {"the size limit", {{"masks", {almost, too_long, nullptr, ""}}}, {almost, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A body that is not an object, no masks, or masks that are not a list all give an empty
        // array.
        const Json masks = plate_masks(c.body);
        EXPECT_EQ(masks.size(), c.masks.size());
        EXPECT_TRUE(masks == c.masks);
    }
}

TEST(ToolRoutes, PlateSendsTheMasksAndTheFillModelWhenThereIsOne) {
    JobServer s(testing::stand_in_worker_command());
    const std::string image = s.upload(kPicture);
    Json thirteen = Json::array();
    for (int i = 0; i < 13; ++i) thirteen.push_back("data:image/png;base64,m" + std::to_string(i));

    HttpReply without = s.post("/api/plate", {{"image", image}, {"masks", thirteen}});
    EXPECT_EQ(without.status, 200);
    EXPECT_EQ(body_of(without), Json({{"plate", "data:image/jpeg;base64,/9j/"}}));
    mark_installed(s.home(), "big-lama");
    EXPECT_EQ(s.post("/api/plate", {{"image", image}}).status, 200);

    const Json calls = tool_calls(s);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["body"]["image_path"], (uploads_dir(s.home()) / image).string());
    EXPECT_EQ(calls[0]["body"]["masks"].size(), 12u);
    EXPECT_EQ(calls[0]["body"]["masks"][11], thirteen[11]);
    // Without big-lama the request carries fill_model as an explicit null. With it installed, the
    // path to big-lama.pt goes instead, and a body without masks sends an empty array.
    EXPECT_TRUE(calls[0]["body"].contains("fill_model") && calls[0]["body"]["fill_model"].is_null());
    EXPECT_EQ(calls[1]["body"]["masks"], Json::array());
    EXPECT_EQ(calls[1]["body"]["fill_model"], (s.home() / "models" / "big-lama" / "big-lama.pt").string());
}

// The extend route checks the picture and size, sends the request, and stores the returned picture
// as a new upload. The original picture stays as it was.
TEST(ToolRoutes, ExtendStoresTheWorkersPictureAsANewUpload) {
    JobServer s(testing::stand_in_worker_command());
    const std::string image = s.upload(kPicture);

    struct Size {
        Json width, height;
        bool ok;
    };
    // Width and height must be JSON integers from 64 to 7680 inclusive. 63 and 7681 fail, as do
    // 1920.0 and 1.92e3 (whole but floats), a string, a missing height and a negative.
    const std::vector<Size> sizes = {
        {64, 7680, true}, {63, 1080, false}, {1920, 7681, false}, {1920.0, 1080, false},
        {"1920", 1080, false}, {1920, nullptr, false}, {-1920, 1080, false}, {1.92e3, 1080, false},
    };
    for (const Size& size : sizes) {
        SCOPED_TRACE(size.width.dump() + " x " + size.height.dump());
        Json body = {{"image", image}, {"width", size.width}};
        if (!size.height.is_null()) body["height"] = size.height;
        HttpReply reply = s.post("/api/extend", body);
        EXPECT_EQ(reply.status, size.ok ? 200 : 400);
        if (!size.ok) { EXPECT_EQ(error_of(reply), "width and height: 64 to 7680"); }
    }
    // The picture is checked before the size.
    EXPECT_EQ(error_of(s.post("/api/extend", {{"image", kNoSuchUpload}, {"width", 1}})), "upload the picture first");

    // The stored picture's id is derived from its bytes and extension, so its file name is known
    // ahead. Removing it first proves this request writes it.
    const fs::path stored = uploads_dir(s.home()) / upload_id(kStandInPng, "png");
    fs::remove(stored);
    const std::string place(600, 'p');
    // A 600-character place goes to the worker as a 500-character prompt. With no model installed
    // the request holds only the path, the size and the prompt.
    HttpReply reply = s.post("/api/extend", {{"image", image}, {"width", 1080}, {"height", 1920}, {"place", place}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply), Json({{"data", kStandInPngUrl}, {"id", upload_id(kStandInPng, "png")}, {"painted", "fill"}}));
    EXPECT_EQ(read_file(stored), kStandInPng);
    EXPECT_EQ(read_file(uploads_dir(s.home()) / image), kPicture) << "the picture extended is left as it was";
    // Without any model the request holds the picture, the size and the words only.
    const Json sent = tool_calls(s).back()["body"];
    EXPECT_EQ(sent, Json({{"image_path", (uploads_dir(s.home()) / image).string()},
                          {"width", 1080},
                          {"height", 1920},
                          {"prompt", std::string(500, 'p')}}));

    mark_installed(s.home(), "big-lama");
    mark_installed(s.home(), "qwen3-vl-8b");
    struct Answer {
        const char* what;
        Json answer;
        int status;
        Json reply;  // or the error text
    };
    // Bare base64 is accepted and returned unchanged as data, and a missing "painted" becomes
    // null. A data URL whose payload is not base64, leading white space, or no picture at all is a
    // 502.
    const std::string bare = testing::base64(kStandInPng);
    const std::vector<Answer> answers = {
        {"a bare base64 picture, painted unsaid", {{"picture", bare}}, 200,
         {{"data", bare}, {"id", upload_id(kStandInPng, "png")}, {"painted", nullptr}}},
        {"a picture that is not base64", {{"picture", "data:image/png;base64,not base64!"}, {"painted", "fill"}}, 502,
         "the worker sent no picture"},
        {"base64 with white space", {{"picture", " " + bare}, {"painted", "fill"}}, 502, "the worker sent no picture"},
        {"no picture", {{"painted", "nothing"}}, 502, "the worker sent no picture"},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.what);
        // No place is given, so the prompt is empty. big-lama and qwen3-vl-8b are installed, so
        // fill_model (the .pt file) and director_model (the folder) are sent, with no image_model.
        set_answers(s, image, {{"/extend", {{"body", a.answer}}}});
        HttpReply r = s.post("/api/extend", {{"image", image}, {"width", 1080}, {"height", 1920}});
        EXPECT_EQ(r.status, a.status);
        if (a.status == 200) { EXPECT_EQ(body_of(r), a.reply); }
        else EXPECT_EQ(error_of(r), a.reply.get<std::string>());
        const Json last = tool_calls(s).back()["body"];
        EXPECT_EQ(last["prompt"], "");
        EXPECT_EQ(last["fill_model"], (s.home() / "models" / "big-lama" / "big-lama.pt").string());
        EXPECT_EQ(last["director_model"], (s.home() / "models" / "qwen3-vl-8b").string());
        EXPECT_FALSE(last.contains("image_model"));
    }
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(uploads_dir(s.home()))) files += entry.is_regular_file();
    EXPECT_EQ(files, 2u) << "the picture and the one extended picture";
}

// Segment points and direct path points are bounded by the picture as shown, after its turn. A
// refused point must never reach the worker.
TEST(ToolRoutes, SegmentAndDirectRefusePointsFarOutsideThePictureAsShown) {
    JobServer s(testing::stand_in_worker_command());
    // Stored 600 wide and 512 high, shown turned: 512 x 600.
    const std::string image = s.upload(testing::jpeg_header(600, 512, 6));
    mark_installed(s.home(), "sam2.1-small");
    mark_installed(s.home(), "qwen3-vl-8b");
    auto direct = [&image](Json path) {
        Json body = move_body(image);
        body["path"] = std::move(path);
        return body;
    };
    const std::string pixels = "x and y are picture pixels", far = "path: a point lies too far outside the picture";
    struct Case {
        std::string route;
        Json body;
        std::string error;  // empty: sent to the worker
    };
    const std::vector<Case> cases = {
        {"/api/segment", {{"image", image}, {"x", 5632}, {"y", 6600}}, ""},
        {"/api/segment", {{"image", image}, {"x", 5632.5}, {"y", 0}}, pixels},
        {"/api/segment", {{"image", image}, {"x", 0}, {"y", 6600.5}}, pixels},
        {"/api/segment", {{"image", image}, {"x", 1e308}, {"y", 1e308}}, pixels},
        {"/api/direct", direct({{0, 0}, {5632, 6600}}), ""},
        {"/api/direct", direct({{0, 0}, {1e12, 1e12}}), far},
        {"/api/direct", direct({{-5121, 0}, {1, 1}}), far},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route + " " + c.body.dump());
        // tool_calls needs a running worker, so the count starts at 0 until one runs. A refused
        // case must leave the count unchanged.
        const std::size_t before = worker_started(s) ? tool_calls(s).size() : 0;
        HttpReply reply = s.post(c.route, c.body);
        if (c.error.empty()) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            continue;
        }
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(error_of(reply), c.error);
        if (worker_started(s)) { EXPECT_EQ(tool_calls(s).size(), before) << "nothing reached the worker"; }
    }
}

// Direct forwards the checked motion with the words cut to length and the understanding model
// added.
TEST(ToolRoutes, DirectSendsTheCheckedMotionWithTheWordsCut) {
    JobServer s(testing::stand_in_worker_command());
    const std::string image = s.upload(kPicture);

    // The motion's own checks come before the model's.
    Json no_path = move_body(image);
    no_path.erase("path");
    HttpReply refused = s.post("/api/direct", no_path);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_of(refused), "drag to make a path");

    mark_installed(s.home(), "qwen3-vl-8b");
    struct Case {
        Json words;
        std::string sent;
    };
    // Words are cut to 300 characters. "été " plus 298 letters is 302 characters and becomes "été
    // " plus 296, so accented letters count once each, not by bytes. A number or no words at all
    // sends an empty string.
    const std::vector<Case> cases = {
        {std::string(400, 'w'), std::string(300, 'w')},
        {"\u00e9t\u00e9 " + std::string(298, 'w'), "\u00e9t\u00e9 " + std::string(296, 'w')},
        {12, ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.dump());
        Json body = move_body(image);
        body["gait"] = "jog";
        if (!c.words.is_null()) body["words"] = c.words;
        HttpReply reply = s.post("/api/direct", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(body_of(reply)["subject"], "a box");
        const Json sent = tool_calls(s).back()["body"];
        EXPECT_EQ(sent["words"], c.sent);
        EXPECT_EQ(sent["image_path"], (uploads_dir(s.home()) / image).string());
        EXPECT_EQ(sent["director_model"], (s.home() / "models" / "qwen3-vl-8b").string());
        EXPECT_EQ(sent["director_kind"], "qwen-vl");
        EXPECT_EQ(sent["gait"], "jog");
        EXPECT_EQ(sent["mode"], "move");
        EXPECT_EQ(sent["path"], Json({{10, 10}, {40, 20}}));
        EXPECT_EQ(sent["mask"], kStandInPngUrl);
        EXPECT_EQ(sent["seconds"], 2.0);
    }
}

// Starts a movie job and waits until it is mid-render. It then calls every tool and checks the
// render carries on and finishes alone.
TEST(ToolRoutes, AToolCallWhileAMovieRendersLeavesTheRenderAlone) {
    JobServer s(testing::stand_in_worker_command());
    const std::string image = s.upload(kPicture);
    mark_installed(s.home(), "sam2.1-small");
    const Json created = s.create_job(move_body(image));
    ASSERT_TRUE(created.is_object());
    const std::string id = created["id"];
    // Stops following once the job is finished or its message starts with "drawing". The next line
    // requires the job still running, so the render is under way.
    auto drawing = [](const Json& view) {
        return testing::finished(view) || view.value("message", "").starts_with("drawing");
    };
    ASSERT_EQ(s.follow(id, drawing, 30s).back()["status"], "running");

    // Every route except direct answers while the render runs, since only sam2.1-small is
    // installed.
    for (const Tool& tool : tools()) {
        if (tool.path == "/api/direct") continue;  // needs an understanding model
        SCOPED_TRACE(tool.path);
        EXPECT_EQ(s.post(tool.path, tool.body(image)).status, 200);
    }
    EXPECT_EQ(s.job(id)["status"], "running") << "the tools answered while the movie was still rendering";
    const Json last = s.follow(id, testing::finished, 30s).back();
    EXPECT_EQ(last["status"], "done") << last.dump();
    EXPECT_EQ(s.worker_call("/renders", Json::object())["renders"].size(), 1u);
}

// Delayed analyses and extends hold worker requests open, standing in for the worker's render
// lock. Segment and plate must not queue behind them.
TEST(ToolRoutes, SelectionAndPlatesAnswerWhileAnalysesWaitBehindARender) {
    JobServer s(testing::stand_in_worker_command());
    const std::string image = s.upload(kPicture);
    mark_installed(s.home(), "sam2.1-small");
    // In the worker, analyses, extends and plans wait for the render lock; here they just wait.
    set_answers(s, image, {{"/analyze", {{"delay", 3}}}, {"/extend", {{"delay", 3}}}});
    std::vector<std::future<int>> waiting;
    auto post_status = [&s](std::string path, Json body) { return s.post(path, body).status; };
    // 20 analyses and 4 extends run on their own threads, each future holding the reply status.
    for (int i = 0; i < 20; ++i)
        waiting.push_back(std::async(std::launch::async, post_status, "/api/analyze", Json{{"image", image}}));
    for (int i = 0; i < 4; ++i)
        waiting.push_back(std::async(std::launch::async, post_status, "/api/extend",
                                     Json{{"image", image}, {"width", 1920}, {"height", 1080}}));
    auto count_waiting = [&s] {
        int n = 0;
        // Plate calls are left out of the count because set_answers may have started the worker
        // with one.
        for (const Json& call : tool_calls(s)) n += call["path"] != "/plate";
        return n;
    };
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (count_waiting() < 16 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    ASSERT_GE(count_waiting(), 16) << "the waiting calls reached the worker";

    for (const Tool& tool : tools()) {
        if (tool.path != "/api/segment" && tool.path != "/api/plate") continue;
        SCOPED_TRACE(tool.path);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(s.post(tool.path, tool.body(image)).status, 200);
        // Each must answer within a second while the delayed calls are still open.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    // Every delayed call still completes with 200 once its delay ends.
    for (auto& call : waiting) EXPECT_EQ(call.get(), 200);
}

}  // namespace
}  // namespace bc
