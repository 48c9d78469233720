// GET /api/state for homes with installed models, the site's catalog.json and
// the owner's own models, against answers recorded in core/tests/golden/:
// the state is read in one pass over the home, and that pass must answer
// exactly what reading each part on its own did. Members that change from
// run to run (uptime, free space, the build, the files token) and the home's path are masked.
// BRINDLECAST_WRITE_GOLDEN=1 writes the file anew instead of comparing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "home/settings.hpp"
#include "http_client.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "server/state_files.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::http_request;
using testing::ScopedEnv;
using testing::TestServer;
using testing::write_file;

const fs::path kGolden = fs::path(SOURCE_DIR) / "core" / "tests" / "golden" / "state_answers.json";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

Json masked(Json answer, const std::string& home) {
    for (const char* varies : {"uptime", "free", "build", "version", "filesToken"})
        if (answer.contains(varies)) answer[varies] = "<varies>";
    // curl's text of a refused connection tells how long it took.
    const std::string text = std::regex_replace(answer.dump(), std::regex("after [0-9]+ ms"), "after N ms");
    return Json::parse(replace_all(text, home, "@HOME@"));
}

void model(const fs::path& models, const std::string& id, const std::string& manifest) {
    fs::create_directories(models / id);
    write_file(models / id / "model.json", manifest);
}

struct Home {
    const char* name;
    std::function<void(const fs::path& home)> make;
};

const Home kHomes[] = {
    {"rich",
     [](const fs::path& home) {
         write_file(home / "settings.json", replace_all(R"({
            "active": {"director": "qwen3-vl-4b", "select": "sam2.1-small", "video": "gone"},
            "customModels": [
                {"id": "my-mine", "role": "image", "repo": "me/mine", "approxBytes": 12, "custom": true},
                "text",
                {"id": "my-odd", "role": "paint", "approxBytes": -3},
                {"id": "../out", "role": "video", "default": true},
                {"id": "my-video", "role": "video", "approxBytes": 1.5, "default": true},
                {"id": "qwen3-vl-4b", "role": "director", "name": "the chosen one's id again"},
                {"id": 5, "role": "image", "default": true}],
            "site": {"email": "me@example.com", "published": {"a": 1}, "token": "secret"},
            "mode": "api", "api": {"url": "https://gpu.example"},
            "outputs": "@HOME@/movies"})",
                                                        "@HOME@", home.string()));
         write_file(home / "catalog.json", R"([
            {"id": "big-lama", "role": "fill", "repo": "x/lama", "name": "LaMa 2", "approxBytes": 5, "license": null},
            {"id": "site-video", "role": "video", "repo": "site/video", "default": true, "approxBytes": 70,
             "name": "Site video", "files": ["a.bin"]},
            {"id": "../up", "role": "video", "repo": "x/y"},
            {"id": "no-repo", "role": "image"},
            {"id": "bad-role", "role": "paint", "repo": "x/z"},
            7])");
         const fs::path models = home / "models";
         model(models, "wan2.2-ti2v-5b", R"({"files": [{"size": 100}, {"size": "7"}, {"size": 3}],
                                             "revision": "abc", "installedAt": "2025-01-02T03:04:05Z"})");
         model(models, "qwen3-vl-8b", "{broken");
         model(models, "qwen3-vl-4b", R"({"revision": "r4"})");
         model(models, "sam2.1-small", "[1]");
         fs::create_directories(models / "sam2.1-large" / "model.json");  // a folder is no manifest
         model(models, "site-video", R"({"files": [{"size": 9}]})");
         model(models, "my-mine", R"({"files": []})");
         fs::create_directories(models / "stray");
         fs::create_directories(home / "runtime" / "venv" / "bin");
         write_file(home / "runtime" / "venv" / "bin" / "python", "");
         write_file(home / "runtime" / "venv" / ".brindlecast-ready", "");
     }},
    {"damaged stores",
     [](const fs::path& home) {
         write_file(home / "settings.json", "{oops");
         write_file(home / "catalog.json", R"({"not": "a list"})");
         model(home / "models", "sam2.1-small", "{}");
     }},
    {"models folder chosen but missing",
     [](const fs::path& home) {
         write_file(home / "settings.json",
                    Json{{"modelsDir", (home / "elsewhere").string()}, {"outputs", ""}}.dump());
         model(home / "models", "big-lama", "{}");  // the default folder no longer counts
     }},
    {"api mode",
     [](const fs::path& home) {
         // Nothing listens on port 1: the GPU server's members say so.
         write_file(home / "settings.json",
                    R"({"mode": "api", "api": {"url": "http://127.0.0.1:1/", "key": "k"}, "outputs": "out"})");
         model(home / "models", "qwen3-vl-8b", "{}");
     }},
};

Json answer_of(const Home& h) {
    TestServer server{app_routes()};
    const fs::path& home = server.state().home;
    h.make(home);
    const std::string token = server.state().token;
    Json out;
    auto owner = http_request(server.port(), "GET", "/api/state", {{"x-bc-token", token}});
    out["owner"] = owner.status == 200 ? masked(Json::parse(owner.body), home.string()) : Json(owner.status);
    // A key holder, where the settings can take a key.
    if (Result<std::string> key = create_access_key(home, "phone")) {
        auto holder = http_request(server.port(), "GET", "/api/state", {{"x-bc-key", *key}});
        out["key"] = holder.status == 200 ? masked(Json::parse(holder.body), home.string()) : Json(holder.status);
    }
    return out;
}

TEST(StateAnswer, SameAsRecordedForEachHome) {
    // Where Documents would be, for the homes that name no outputs folder.
    testing::TempDir documents;
    ScopedEnv docs("XDG_DOCUMENTS_DIR", documents.path().c_str());
    Json answers = Json::object();
    for (const Home& h : kHomes) {
        Json a = answer_of(h);
        a = Json::parse(replace_all(a.dump(), documents.path().string(), "@DOCUMENTS@"));
        answers[h.name] = std::move(a);
    }
    if (const char* write = std::getenv("BRINDLECAST_WRITE_GOLDEN"); write && std::string(write) == "1") {
        fs::create_directories(kGolden.parent_path());
        write_file(kGolden, answers.dump(2) + "\n");
        GTEST_SKIP() << "wrote " << kGolden;
    }
    const Json recorded = Json::parse(testing::read_file(kGolden));
    for (const Home& h : kHomes) {
        SCOPED_TRACE(h.name);
        ASSERT_TRUE(recorded.contains(h.name));
        for (const char* who : {"owner", "key"}) {
            const Json& want = recorded[h.name].contains(who) ? recorded[h.name][who] : Json();
            const Json& got = answers[h.name].contains(who) ? answers[h.name][who] : Json();
            // Member by member, so that a failure names the member.
            if (want.is_object() && got.is_object()) {
                for (const auto& [k, v] : want.items()) EXPECT_EQ(got.value(k, Json()), v) << who << " " << k;
                for (const auto& [k, v] : got.items()) EXPECT_TRUE(want.contains(k)) << who << " " << k;
            } else {
                EXPECT_EQ(got, want) << who;
            }
        }
    }
}

// The answer keeps what it made from the settings, catalog.json and the model
// folders while their bytes stay the same: after each change below (most keep
// the file's size and time), it must answer what a server that kept nothing
// answers, and that answer must differ from the one before the change.
TEST(StateAnswer, FollowsEveryChangeOfTheFilesItReads) {
    testing::TempDir documents;
    ScopedEnv docs("XDG_DOCUMENTS_DIR", documents.path().c_str());
    TestServer server{app_routes()};
    const fs::path home = server.state().home;
    const fs::path models = home / "models";
    const std::string token = server.state().token;
    auto ask = [&] {
        auto r = http_request(server.port(), "GET", "/api/state", {{"x-bc-token", token}});
        EXPECT_EQ(r.status, 200);
        Json a = Json::parse(r.body);
        for (const char* varies : {"uptime", "free"}) a.erase(varies);
        return a;
    };
    // Writes the text, then puts the file's time back, as a quick second write can leave it.
    auto rewrite = [](const fs::path& path, const std::string& text) {
        std::error_code ec;
        const auto time = fs::last_write_time(path, ec);
        write_file(path, text);
        if (!ec) fs::last_write_time(path, time);
    };

    write_file(home / "settings.json", R"({"active": {"select": "sam2.1-small"}})");
    write_file(home / "catalog.json", R"([{"id": "big-lama", "role": "fill", "repo": "x/l", "name": "LaMa A"}])");
    model(models, "sam2.1-small", R"({"revision": "r1"})");
    model(models, "sam2.1-large", R"({"revision": "r1"})");

    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"the active model, same size", [&] { rewrite(home / "settings.json", R"({"active": {"select": "sam2.1-large"}})"); }},
        {"a site entry's name, same size",
         [&] { rewrite(home / "catalog.json", R"([{"id": "big-lama", "role": "fill", "repo": "x/l", "name": "LaMa B"}])"); }},
        {"a manifest's revision, same size", [&] { rewrite(models / "sam2.1-large" / "model.json", R"({"revision": "r2"})"); }},
        {"a model installed", [&] { model(models, "big-lama", "{}"); }},
        {"a manifest that no longer parses", [&] { rewrite(models / "big-lama" / "model.json", "{]"); }},
        {"a manifest removed", [&] { fs::remove(models / "sam2.1-large" / "model.json"); }},
        {"a folder in a manifest's place",
         [&] {
             fs::remove(models / "sam2.1-small" / "model.json");
             fs::create_directories(models / "sam2.1-small" / "model.json");
         }},
        {"catalog.json removed", [&] { fs::remove(home / "catalog.json"); }},
        {"the outputs folder", [&] { rewrite(home / "settings.json", R"({"outputs": "elsewhere"})"); }},
        {"settings.json damaged", [&] { rewrite(home / "settings.json", R"({"outputs": "elsewhere"])"); }},
        {"settings.json mended", [&] { rewrite(home / "settings.json", R"({"outputs": "elsewhere"})"); }},
        {"settings.json removed", [&] { fs::remove(home / "settings.json"); }},
        {"the runtime made ready",
         [&] {
             fs::create_directories(home / "runtime" / "venv" / "bin");
             write_file(home / "runtime" / "venv" / "bin" / "python", "");
             write_file(home / "runtime" / "venv" / ".brindlecast-ready", "");
         }},
    };
    Json before = ask();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const Json kept = ask();
        server.state().state_files->put(nullptr);
        const Json fresh = ask();
        EXPECT_EQ(kept, fresh);
        EXPECT_NE(fresh, before);
        before = fresh;
    }
}

}  // namespace
}  // namespace bc
