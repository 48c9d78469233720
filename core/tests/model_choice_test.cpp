/*
 * Checks how a model is picked for each job role, which role defaults are reported missing, what
 * counts as installed, how use_model stores a choice, and what model_states reports for every
 * catalog and custom entry. Each test builds a fresh TempDir home, fakes installs by writing
 * model.json by hand, writes settings.json, then calls the functions under test against that home.
 * The choices and missing_ids helpers flatten results into plain ids, so a whole table of
 * expectations compares with one EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <map>

#include "home/settings.hpp"
#include "models/choice.hpp"
#include "models/report.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// A model counts as installed by its model.json alone; the tests write them by hand.
void install(const fs::path& home, const std::string& id, const std::string& manifest = "{}") {
    // Creating the whole chain also builds models/, so write_file has a parent folder even in a
    // bare home. The "{}" default does not matter: InstalledTestAndFolder shows that a manifest
    // that is not JSON still counts as installed.
    fs::create_directories(home / "models" / id);
    write_file(home / "models" / id / "model.json", manifest);
}

// Maps each role in kModelRoles to the id of the entry model_for_job picks. Roles without a pick
// are left out, so an empty home yields an empty map and each table row lists only the roles that
// got a model.
std::map<std::string, std::string> choices(const fs::path& home) {
    std::map<std::string, std::string> out;
    for (std::string_view role : kModelRoles)
        if (auto c = model_for_job(home, role)) out[std::string(role)] = c->entry["id"].get<std::string>();
    return out;
}

// Keeps the order missing_models returns, because the rows compare whole vectors.
std::vector<std::string> missing_ids(const fs::path& home) {
    std::vector<std::string> ids;
    for (const Json& e : missing_models(home)) ids.push_back(e["id"].get<std::string>());
    return ids;
}

TEST(ModelForJob, ChoiceRules) {
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        std::string settings;
        std::map<std::string, std::string> chosen;
        std::vector<std::string> missing;
    };
    // With nothing installed, one id per role is reported, in this order. A role drops out as soon
    // as any model of that role is chosen, even one that is not the listed id, as the
    // single-director and custom-model rows show.
    const std::vector<std::string> all_missing = {"wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-8b", "sam2.1-small",
                                                  "big-lama"};
    // The rows pin the rules. An active entry wins only when active is an object whose value for
    // the role names an installed model of that role. A stale id, an id of another role, or an
    // active that is not an object is ignored, and the choice falls back. With two installed
    // built-ins, the director row expects its default and the selection row the last one. An
    // installed built-in beats a custom model listed before it.
    const Case cases[] = {
        {"nothing installed", {}, "{}", {}, all_missing},
        {"only the smaller director: first candidate", {"qwen3-vl-4b"}, "{}", {{"director", "qwen3-vl-4b"}},
         {"wan2.2-ti2v-5b", "z-image-turbo", "sam2.1-small", "big-lama"}},
        {"both directors: the default", {"qwen3-vl-4b", "qwen3-vl-8b"}, "{}", {{"director", "qwen3-vl-8b"}},
         {"wan2.2-ti2v-5b", "z-image-turbo", "sam2.1-small", "big-lama"}},
        {"both directors, active first", {"qwen3-vl-4b", "qwen3-vl-8b"},
         R"({"active": {"director": "qwen3-vl-4b"}})", {{"director", "qwen3-vl-4b"}},
         {"wan2.2-ti2v-5b", "z-image-turbo", "sam2.1-small", "big-lama"}},
        {"both selection models: the last", {"sam2.1-small", "sam2.1-large"}, "{}", {{"select", "sam2.1-large"}},
         {"wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-8b", "big-lama"}},
        {"both selection models, active first", {"sam2.1-small", "sam2.1-large"},
         R"({"active": {"select": "sam2.1-small"}})", {{"select", "sam2.1-small"}},
         {"wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-8b", "big-lama"}},
        {"stale active falls back", {"wan2.2-ti2v-5b"}, R"({"active": {"video": "removed-model"}})",
         {{"video", "wan2.2-ti2v-5b"}}, {"z-image-turbo", "qwen3-vl-8b", "sam2.1-small", "big-lama"}},
        {"active naming a model of another role", {"qwen3-vl-4b", "qwen3-vl-8b"},
         R"({"active": {"director": "big-lama", "video": "qwen3-vl-4b"}})", {{"director", "qwen3-vl-8b"}},
         {"wan2.2-ti2v-5b", "z-image-turbo", "sam2.1-small", "big-lama"}},
        {"active that is not an object", {"qwen3-vl-4b", "qwen3-vl-8b"}, R"({"active": "qwen3-vl-4b"})",
         {{"director", "qwen3-vl-8b"}}, {"wan2.2-ti2v-5b", "z-image-turbo", "sam2.1-small", "big-lama"}},
        {"custom model without a default is a candidate",
         {"my-video"}, R"({"customModels": [{"id": "my-video", "role": "video", "custom": true}]})",
         {{"video", "my-video"}}, {"z-image-turbo", "qwen3-vl-8b", "sam2.1-small", "big-lama"}},
        {"installed default before an earlier custom model",
         {"my-video", "wan2.2-ti2v-5b"}, R"({"customModels": [{"id": "my-video", "role": "video"}]})",
         {{"video", "wan2.2-ti2v-5b"}}, {"z-image-turbo", "qwen3-vl-8b", "sam2.1-small", "big-lama"}},
        {"every role", {"wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-4b", "sam2.1-small", "big-lama"}, "{}",
         {{"video", "wan2.2-ti2v-5b"}, {"image", "z-image-turbo"}, {"director", "qwen3-vl-4b"},
          {"select", "sam2.1-small"}, {"fill", "big-lama"}},
         {}},
    };
    // Each row gets its own TempDir, so installs and settings never leak from one row into the
    // next. SCOPED_TRACE puts the row's name on any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        for (const std::string& id : c.installed) install(home.path(), id);
        write_file(home.path() / "settings.json", c.settings);
        EXPECT_EQ(choices(home.path()), c.chosen);
        EXPECT_EQ(missing_ids(home.path()), c.missing);
    }
}

TEST(ModelForJob, InstalledTestAndFolder) {
    TempDir home;
    const fs::path models = home.path() / "models";
    // A directory whose last component is model.json stands where the file would be, so the
    // installed test must want a regular file, not just an existing path.
    fs::create_directories(models / "qwen3-vl-8b" / "model.json");  // a folder, not a file
    fs::create_directories(models / "sam2.1-small");                 // a folder without model.json
    EXPECT_FALSE(model_installed(home.path(), "qwen3-vl-8b"));
    EXPECT_FALSE(model_installed(home.path(), "sam2.1-small"));
    EXPECT_EQ(choices(home.path()), (std::map<std::string, std::string>{}));

    // The manifest's content is not read for the installed test: text that is not JSON still
    // counts.
    install(home.path(), "big-lama", "not JSON at all");
    EXPECT_TRUE(model_installed(home.path(), "big-lama"));
    auto fill = model_for_job(home.path(), "fill");
    ASSERT_TRUE(fill);
    EXPECT_EQ(fill->folder, models / "big-lama");
    // The entry comes from the built-in catalog, not from model.json; the fill model is expected
    // at index 6 of builtin_catalog().
    EXPECT_EQ(fill->entry, builtin_catalog()[6]);
    // Role names match exactly: a capitalised role or one outside kModelRoles gives no choice.
    EXPECT_FALSE(model_for_job(home.path(), "Fill"));
    EXPECT_FALSE(model_for_job(home.path(), "audio"));

    // The settings' modelsDir moves every lookup.
    TempDir elsewhere;
    // Once modelsDir is set, the home's own models folder is no longer looked at, so the model
    // installed there stops counting.
    write_file(home.path() / "settings.json", Json{{"modelsDir", elsewhere.path().string()}}.dump());
    EXPECT_FALSE(model_installed(home.path(), "big-lama"));
    fs::create_directories(elsewhere.path() / "sam2.1-large");
    write_file(elsewhere.path() / "sam2.1-large" / "model.json", "{}");
    auto select = model_for_job(home.path(), "select");
    ASSERT_TRUE(select);
    // modelsDir holds the model folders directly, with no models/ level inside it.
    EXPECT_EQ(select->folder, elsewhere.path() / "sam2.1-large");
}

// An id that is not a safe folder name never reaches the file system, even
// when a model.json sits where it would point.
TEST(ModelForJob, UnsafeIdsAreNeverInstalled) {
    TempDir home;
    // Resolving ".." under home/models lands on the home itself, where this model.json sits, so a
    // lookup that joined the id blindly would report an install.
    write_file(home.path() / "model.json", "{}");  // models/.. is the home
    // A dot-led folder with a real manifest shows that such ids are refused even when their folder
    // exists.
    fs::create_directories(home.path() / "models" / ".hidden");
    write_file(home.path() / "models" / ".hidden" / "model.json", "{}");
    // The unsafe ids are listed as custom video models, and ".." is made the active video choice,
    // so each way of naming an id is tried.
    write_file(home.path() / "settings.json",
               R"({"customModels": [{"id": "..", "role": "video", "name": "up"},
                                    {"id": ".hidden", "role": "video"}, {"id": "", "role": "video"}],
                   "active": {"video": ".."}})");
    for (const char* id : {"..", ".hidden", "", "../models/.hidden", "/etc"}) EXPECT_FALSE(model_installed(home.path(), id)) << id;
    EXPECT_FALSE(model_for_job(home.path(), "video"));
    // use_model still finds ".." as a custom entry, since its error uses that entry's name "up",
    // yet reports it as not installed.
    auto used = use_model(home.path(), "..");
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error(), "up is not installed yet");
    // Every entry in the report, built-in or custom, shows installed false.
    for (const Json& item : model_states(home.path())) EXPECT_EQ(item["installed"], false) << item["id"];
}

TEST(UseModel, ErrorsAndStoredChoice) {
    TempDir home;
    const fs::path settings = home.path() / "settings.json";
    // Here active is a plain string, a form the choice rules ignore. port is an unrelated key that
    // must survive. my-odd has numbers for its name and role.
    const std::string before = R"({"active": "qwen3-vl-8b", "port": 8080,
        "customModels": [{"id": "my-nameless", "role": "image"}, {"id": "my-odd", "name": 3, "role": 7}]})";
    write_file(settings, before);

    struct Case { std::string id; std::string error; };
    // The refusals cover an unknown id and an id that differs only in case. They also cover a
    // built-in that is not installed, named by its display name, and a custom model without a
    // name, named by its id.
    const Case refused[] = {
        {"nothing-like-it", "nothing-like-it is not a brindlecast model"},
        {"QWEN3-VL-4B", "QWEN3-VL-4B is not a brindlecast model"},
        {"qwen3-vl-4b", "Qwen3-VL-4B-Instruct is not installed yet"},
        {"my-nameless", "my-nameless is not installed yet"},
    };
    for (const Case& c : refused) {
        Status s = use_model(home.path(), c.id);
        ASSERT_FALSE(s) << c.id;
        EXPECT_EQ(s.error(), c.error);
        // A refused call leaves settings.json exactly as written.
        EXPECT_EQ(read_file(settings), before);
    }

    install(home.path(), "qwen3-vl-4b");
    install(home.path(), "qwen3-vl-8b");
    ASSERT_TRUE(use_model(home.path(), "qwen3-vl-4b"));
    Json stored = load_settings(home.path());
    EXPECT_EQ(stored["active"], (Json{{"director", "qwen3-vl-4b"}}));  // the text was replaced whole
    // Keys other than active are carried over unchanged.
    EXPECT_EQ(stored["port"], 8080);
    EXPECT_EQ(model_for_job(home.path(), "director")->entry["id"], "qwen3-vl-4b");

    install(home.path(), "sam2.1-small");
    ASSERT_TRUE(use_model(home.path(), "sam2.1-small"));
    // A second choice adds its role beside the first; the earlier role's choice stays.
    EXPECT_EQ(load_settings(home.path())["active"],
              (Json{{"director", "qwen3-vl-4b"}, {"select", "sam2.1-small"}}));

    install(home.path(), "my-odd");  // a role that is not text is stored under the empty name
    ASSERT_TRUE(use_model(home.path(), "my-odd"));
    EXPECT_EQ(load_settings(home.path())["active"][""], "my-odd");
}

TEST(ModelStates, InstalledSizesAndActive) {
    TempDir home;
    // Only 100 adds to bytes: the string, negative, fractional and size-less items and the bare
    // number are all skipped.
    install(home.path(), "wan2.2-ti2v-5b",
            R"({"files": [{"size": 100}, {"size": "7"}, {"size": -5}, {"size": 2.5}, {}, 3],
                "revision": "abc", "installedAt": "2025-01-02T03:04:05Z"})");
    // With no files list, nothing is summed from the manifest, revision is copied, and installedAt
    // comes out as null.
    install(home.path(), "qwen3-vl-8b", R"({"revision": "r8"})");   // no files list
    install(home.path(), "qwen3-vl-4b", "{broken");                // unreadable, still chosen
    install(home.path(), "sam2.1-large", "[1, 2]");                // JSON, but no object
    // The sizes add to 2^64 - 1 + 10, which would wrap to 9; the expected bytes stay at the
    // largest uint64 instead.
    install(home.path(), "my-mine", R"({"files": [{"size": 18446744073709551615}, {"size": 10}]})");
    // my-odd and my-float are not installed, and their negative and fractional approxBytes both
    // give bytes 0. The bare string element is skipped.
    write_file(home.path() / "settings.json", R"({
        "active": {"director": "qwen3-vl-4b", "video": "gone"},
        "customModels": [{"id": "my-mine", "role": "image", "approxBytes": 0}, "text",
                         {"id": "my-odd", "role": "paint", "approxBytes": -3},
                         {"id": "my-float", "role": "image", "approxBytes": 1.5}]})");

    const Json report = model_states(home.path());
    ASSERT_TRUE(report.is_array());
    // 7 built-ins plus the 3 object-shaped custom entries give 10.
    ASSERT_EQ(report.size(), 10u);  // the text element has no object

    std::map<std::string, Json> by_id;
    // Indexing by id lets the table ignore report order; the order is checked on its own at the
    // end.
    for (const Json& item : report) by_id[item["id"].get<std::string>()] = item;

    struct Case { std::string id; bool installed; std::uint64_t bytes; bool active; Json revision; Json at; };
    // The marker differs from JSON null, so a missing key and a key present as null are told
    // apart.
    const Json absent = "<absent>";
    const Case cases[] = {
        {"wan2.2-ti2v-5b", true, 100, true, "abc", "2025-01-02T03:04:05Z"},
        {"z-image-turbo", false, 32800000000, false, absent, absent},
        {"qwen3-vl-8b", true, 17500000000, false, "r8", nullptr},
        {"qwen3-vl-4b", false, 8900000000, true, absent, absent},
        {"sam2.1-small", false, 185000000, false, absent, absent},
        {"sam2.1-large", true, 898000000, true, nullptr, nullptr},
        {"big-lama", false, 206000000, false, absent, absent},
        {"my-mine", true, 18446744073709551615u, true, nullptr, nullptr},  // sizes add up without wrapping
        {"my-odd", false, 0, false, absent, absent},
        {"my-float", false, 0, false, absent, absent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Json& item = by_id[c.id];
        EXPECT_EQ(item["installed"], c.installed);
        EXPECT_EQ(item["bytes"], c.bytes);
        EXPECT_EQ(item["active"], c.active);
        // Uninstalled entries carry no revision or installedAt. The installed ones here carry
        // both, null when the manifest lacks them or is not an object.
        EXPECT_EQ(item.contains("revision") ? item["revision"] : absent, c.revision);
        EXPECT_EQ(item.contains("installedAt") ? item["installedAt"] : absent, c.at);
    }
    // The entry's own members come along unchanged.
    Json lama = by_id["big-lama"];
    // Dropping the three added keys must leave exactly the catalog entry, so the report adds
    // members without altering the entry's own.
    for (const char* key : {"installed", "bytes", "active"}) lama.erase(key);
    EXPECT_EQ(lama, builtin_catalog()[6]);
    // Built-ins come first in catalog order, and custom entries follow in settings order.
    EXPECT_EQ(report[0]["id"], "wan2.2-ti2v-5b");
    EXPECT_EQ(report[9]["id"], "my-float");
}

}  // namespace
}  // namespace bc
