// The owner's model routes over real HTTP against the server on a loopback port.

#include <gtest/gtest.h>

#include "home/settings.hpp"
#include "http_client.hpp"
#include "models/report.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

using testing::HeaderList;
using testing::http_request;
using testing::TestServer;
using testing::write_file;

class ModelRoutes : public ::testing::Test {
protected:
    Json post(const std::string& target, const std::string& body, int expected_status, bool as_owner = true) {
        HeaderList headers = {{"Content-Type", "application/json"}};
        if (as_owner) headers.emplace_back("x-bc-token", server.state().token);
        // Sends a JSON POST to the test server and returns the parsed reply. The x-bc-token header
        // is what the server treats as the owner, so as_owner=false leaves it out and the
        // owner-only routes answer 403. A status mismatch prints the target, the request body and
        // the reply. The body is always parsed as JSON, so every route under test must answer in
        // JSON, errors included.
        auto reply = http_request(server.port(), "POST", target, headers, body);
        EXPECT_EQ(reply.status, expected_status) << target << " " << body << " " << reply.body;
        return Json::parse(reply.body);
    }
    Json state() {
        auto reply = http_request(server.port(), "GET", "/api/state", {{"x-bc-token", server.state().token}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body);
    }
    // Fakes an installed model: a models/<id> folder holding a model.json of "{}" is enough for
    // these routes to treat the model as installed.
    void install(const std::string& id) {
        std::filesystem::create_directories(home() / "models" / id);
        write_file(home() / "models" / id / "model.json", "{}");
    }
    const std::filesystem::path& home() { return server.state().home; }

    // gtest builds a new fixture for each test, so each test gets its own server running
    // app_routes().
    TestServer server{app_routes()};
};

TEST_F(ModelRoutes, UseModel) {
    // The owner check comes first: a caller without the token is refused before the id is even
    // looked at.
    EXPECT_EQ(post("/api/models/qwen3-vl-4b/use", "", 403, false),
              (Json{{"error", "only on this computer (the owner)"}}));
    EXPECT_EQ(post("/api/models/nothing/use", "", 400), (Json{{"error", "nothing is not a brindlecast model"}}));
    // The %2F is decoded before the lookup, and the error echoes the decoded "../etc". A path-like
    // id is refused as an unknown model name.
    EXPECT_EQ(post("/api/models/..%2Fetc/use", "", 400), (Json{{"error", "../etc is not a brindlecast model"}}));
    // A known id that is not installed is refused with the model's display name rather than its
    // id.
    EXPECT_EQ(post("/api/models/qwen3-vl-4b/use", "", 400),
              (Json{{"error", "Qwen3-VL-4B-Instruct is not installed yet"}}));
    // None of the refusals above created settings.json.
    EXPECT_FALSE(std::filesystem::exists(home() / "settings.json"));

    install("qwen3-vl-4b");
    EXPECT_EQ(post("/api/models/qwen3-vl-4b/use", "", 200), (Json{{"ok", true}}));
    // Using an installed model records it under its role in settings "active". For qwen3-vl-4b
    // that role is director.
    EXPECT_EQ(load_settings(home())["active"], (Json{{"director", "qwen3-vl-4b"}}));
}

TEST_F(ModelRoutes, AddModel) {
    EXPECT_EQ(post("/api/models/add", R"({"repo": "o/n", "role": "video"})", 403, false),
              (Json{{"error", "only on this computer (the owner)"}}));

    // Worked case: " Org/Some_Model " is trimmed. The id becomes "my-" plus the lowercased name
    // with "_" turned into "-", giving "my-some-model". The name defaults to the part after the
    // slash. Role image maps to kind diffusers-image.
    Json entry = post("/api/models/add", R"({"repo": " Org/Some_Model ", "role": "image"})", 200);
    EXPECT_EQ(entry["id"], "my-some-model");
    EXPECT_EQ(entry["name"], "Some_Model");
    EXPECT_EQ(entry["kind"], "diffusers-image");
    // The stored entry is exactly the one the route returned.
    EXPECT_EQ(load_settings(home())["customModels"], Json::array({entry}));
    // An explicit "name" overrides the one taken from the repo.
    EXPECT_EQ(post("/api/models/add", R"({"repo": "o/n", "role": "director", "name": "Mine"})", 200)["name"], "Mine");

    const std::string owner_name = "a Hugging Face model is written owner/name, like Wan-AI/Wan2.2-TI2V-5B-Diffusers";
    struct Case { std::string body; std::string error; };
    // Refusals: a repo already in the built-in list, a role outside video/image/director, and a
    // repo that is not a string, is absent, or sits in a body that is not an object. The last four
    // all get the same owner/name hint.
    const Case refused[] = {
        {R"({"repo": "Wan-AI/Wan2.2-TI2V-5B-Diffusers", "role": "video"})",
         "Wan-AI/Wan2.2-TI2V-5B-Diffusers is already in the list"},
        {R"({"repo": "o/n", "role": "select"})", "you can add your own model for video, image or director"},
        {R"({"repo": 5, "role": "video"})", owner_name},
        {R"({"role": "video"})", owner_name},
        {R"(["o/n", "video"])", owner_name},
        {R"("o/n")", owner_name},
    };
    for (const Case& c : refused) EXPECT_EQ(post("/api/models/add", c.body, 400), (Json{{"error", c.error}}));
    // No refused request added an entry; only the two accepted ones remain.
    EXPECT_EQ(load_settings(home())["customModels"].size(), 2u);
}

TEST_F(ModelRoutes, StateShowsTheModels) {
    Json s = state();
    // On an empty home, five default models and the Python runtime are reported missing.
    EXPECT_EQ(s["missing"], Json::parse(R"({"runtime": true, "bytes": 84891000000,
        "models": ["wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-8b", "sam2.1-small", "big-lama"]})"));
    // No job is possible until a model for its role is installed.
    for (const char* can : {"canSelect", "canFinal", "canImage", "canDirect"}) EXPECT_EQ(s[can], false) << can;
    EXPECT_EQ(s["models"], model_states(home()));
    // The route's "models" is exactly what model_states returns for the same home.
    EXPECT_EQ(s["models"].size(), 7u);
    EXPECT_EQ(s["modelsChosen"], false);
    EXPECT_EQ(s["modelsMissing"], false);

    install("sam2.1-large");
    install("qwen3-vl-4b");
    s = state();
    EXPECT_EQ(s["canSelect"], true);
    EXPECT_EQ(s["canDirect"], true);
    EXPECT_EQ(s["canFinal"], false);
    // Installing sam2.1-large (select) and qwen3-vl-4b (director) removes that role's default from
    // the missing list, even though the installed models are not the defaults.
    EXPECT_EQ(s["missing"]["models"], Json::parse(R"(["wan2.2-ti2v-5b", "z-image-turbo", "big-lama"])"));
    // Index 5 of model_states' list is sam2.1-large; with it installed, it is the active select
    // model.
    EXPECT_EQ(s["models"][5]["active"], true);  // sam2.1-large

    // Site defaults decide what is missing; sizes count only as whole numbers of 0 or more, and add up without wrapping.
    write_file(home() / "catalog.json", R"([
        {"id": "v", "role": "video", "repo": "s/v", "default": true, "approxBytes": 1.5},
        {"id": "i", "role": "image", "repo": "s/i", "default": true, "approxBytes": 10},
        {"id": "f", "role": "fill", "repo": "s/f", "default": true, "approxBytes": 18446744073709551615},
        {"id": "f2", "role": "fill", "repo": "s/f2", "default": true, "approxBytes": 5}])");
    s = state();
    // Only the first default of each role is listed, so "f2" stays out because "f" already stands
    // for fill.
    EXPECT_EQ(s["missing"]["models"], Json::parse(R"(["v", "i", "f"])"));
    // Worked sum: 1.5 is not a whole number and counts 0; then 10 + 18446744073709551615 (the
    // largest 64-bit unsigned value) stays at that maximum instead of wrapping. f2 is not missing,
    // so its 5 is not added.
    EXPECT_EQ(s["missing"]["bytes"], 18446744073709551615u);

    write_file(home() / "settings.json", R"({"modelsDir": ""})");
    // An empty modelsDir still counts as a folder having been chosen.
    EXPECT_EQ(state()["modelsChosen"], true);
    const auto gone = home() / "unplugged";
    write_file(home() / "settings.json", Json{{"modelsDir", gone.string()}}.dump());
    s = state();
    // With the chosen folder gone, the selection ability is lost, though sam2.1-large is still in
    // the default folder.
    EXPECT_EQ(s["modelsMissing"], true);
    EXPECT_EQ(s["canSelect"], false);
    EXPECT_EQ(s["modelsDir"], gone.string());
}

}  // namespace
}  // namespace bc
