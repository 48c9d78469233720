/*
 * Checks the model catalog that catalog_list returns and find_catalog_entry searches: the built-in
 * table, the site's catalog.json merged into it, and the customModels list from settings.json
 * appended after both. It also checks safe_model_id and model_folder. It checks add_custom_model
 * too, which validates a repository and role, derives an id and entry, and saves it to
 * settings.json, or else returns an error message and leaves the file alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "home/settings.hpp"
#include "models/catalog.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Entries without a string "id", such as non-object elements kept from customModels, show as "<no
// id>".
std::vector<std::string> ids_of(const std::vector<CatalogEntry>& list) {
    std::vector<std::string> ids;
    for (const Json& e : list) {
        const std::string* id = json_string(e, "id");
        ids.push_back(id ? *id : "<no id>");
    }
    return ids;
}

// The built-in ids in table order, which is also the start of every merged list.
const std::vector<std::string> kBuiltinIds = {"wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-8b", "qwen3-vl-4b",
                                              "sam2.1-small",   "sam2.1-large",  "big-lama"};

TEST(SafeModelId, Rule) {
    struct Case { std::string id; bool safe; };
    // From these cases: 1 to 100 characters of ASCII letters, digits, '.', '-' and '_', not
    // starting with '.'; slashes, backslashes, spaces, colons, NUL and non-ASCII are refused.
    const Case cases[] = {
        {"wan2.2-ti2v-5b", true}, {"my-model_x", true}, {"A.b-C_9", true}, {std::string(100, 'a'), true},
        {"", false}, {".", false}, {"..", false}, {".hidden", false}, {std::string(101, 'a'), false},
        {"a/b", false}, {"a\\b", false}, {"a b", false}, {"é", false}, {std::string("a\0b", 3), false},
        {"C:", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(safe_model_id(c.id), c.safe) << c.id;
        // model_folder gives a path exactly when the id is safe.
        EXPECT_EQ(model_folder("/m", c.id).has_value(), c.safe) << c.id;
    }
    EXPECT_EQ(model_folder("/m", "big-lama"), std::filesystem::path("/m/big-lama"));
}

TEST(CatalogList, BuiltInEntriesExactlyAsTabled) {
    TempDir home;
    // The two non-default built-ins lack the "default" member entirely, and only the SAM entries
    // carry "config".
    const Json expected = Json::parse(R"json([
      {"id": "wan2.2-ti2v-5b", "name": "Wan 2.2 TI2V-5B", "role": "video", "kind": "wan", "default": true,
       "repo": "Wan-AI/Wan2.2-TI2V-5B-Diffusers", "files": [], "license": "Apache-2.0", "approxBytes": 34200000000,
       "about": "Picture to video, 720p 24 fps. Needs an NVIDIA GPU with 24 GB (less works, slower)."},
      {"id": "z-image-turbo", "name": "Z-Image-Turbo", "role": "image", "kind": "zimage", "default": true,
       "repo": "Tongyi-MAI/Z-Image-Turbo", "files": [], "license": "Apache-2.0", "approxBytes": 32800000000,
       "about": "Words to picture in 8 steps, photo-real, up to 2048 px. Needs a GPU with 16 GB or more."},
      {"id": "qwen3-vl-8b", "name": "Qwen3-VL-8B-Instruct", "role": "director", "kind": "qwen-vl", "default": true,
       "repo": "Qwen/Qwen3-VL-8B-Instruct", "files": [], "license": "Apache-2.0", "approxBytes": 17500000000,
       "about": "Understands the picture and what you selected and dragged, and writes the plan for the video."},
      {"id": "qwen3-vl-4b", "name": "Qwen3-VL-4B-Instruct", "role": "director", "kind": "qwen-vl",
       "repo": "Qwen/Qwen3-VL-4B-Instruct", "files": [], "license": "Apache-2.0", "approxBytes": 8900000000,
       "about": "The same, smaller and faster (8 GB GPUs)."},
      {"id": "sam2.1-small", "name": "SAM 2.1 small", "role": "select", "kind": "sam2", "default": true,
       "repo": "facebook/sam2.1-hiera-small", "files": ["sam2.1_hiera_small.pt"],
       "config": "configs/sam2.1/sam2.1_hiera_s.yaml", "license": "Apache-2.0", "approxBytes": 185000000,
       "about": "Click to select: whole, part, small part. Fast, works on a CPU."},
      {"id": "sam2.1-large", "name": "SAM 2.1 large", "role": "select", "kind": "sam2",
       "repo": "facebook/sam2.1-hiera-large", "files": ["sam2.1_hiera_large.pt"],
       "config": "configs/sam2.1/sam2.1_hiera_l.yaml", "license": "Apache-2.0", "approxBytes": 898000000,
       "about": "Click to select, with the best edges. Wants a GPU."},
      {"id": "big-lama", "name": "LaMa", "role": "fill", "kind": "lama", "default": true,
       "repo": "fashn-ai/LaMa", "files": ["big-lama.pt"], "license": "Apache-2.0 (LaMa)", "approxBytes": 206000000,
       "about": "Paints what was behind an object you moved, so the place it left looks natural."}
    ])json");
    // With no catalog.json or settings.json in the home, catalog_list equals the built-in table.
    EXPECT_EQ(Json(catalog_list(home.path())), expected);
    EXPECT_EQ(Json(builtin_catalog()), expected);
}

// One catalog.json per case; the checks look at the merged list.
TEST(CatalogList, SiteEntriesMerge) {
    struct Case {
        const char* name;
        std::string site;
        std::vector<std::string> ids;  // the whole merged list
        std::function<void(const std::vector<CatalogEntry>&)> check;
    };
    std::vector<std::string> with_new = kBuiltinIds;
    with_new.push_back("site-video");
    // A file that is not a JSON list, or has text after the list, adds nothing. Within a list, an
    // element is skipped unless it is an object with a safe string id, a role such as "video" (not
    // "audio" or "Video") and a string repo.
    const Case cases[] = {
        {"not a list", R"({"id": "x"})", kBuiltinIds, nullptr},
        {"trailing text", R"([{"id": "x", "role": "video", "repo": "a/b"}] x)", kBuiltinIds, nullptr},
        {"not JSON", "[", kBuiltinIds, nullptr},
        {"skipped elements",
         R"([1, "x", null, [], {"role": "video", "repo": "a/b"}, {"id": 5, "role": "video", "repo": "a/b"},
             {"id": "r1", "role": "audio", "repo": "a/b"}, {"id": "r2", "role": "Video", "repo": "a/b"},
             {"id": "r3", "role": "video"}, {"id": "r4", "role": "video", "repo": 7}])",
         kBuiltinIds, nullptr},
        {"unsafe ids",
         R"([{"id": "..", "role": "video", "repo": "a/b"}, {"id": ".x", "role": "video", "repo": "a/b"},
             {"id": "../../etc", "role": "video", "repo": "a/b"}, {"id": "", "role": "video", "repo": "a/b"},
             {"id": "a b", "role": "video", "repo": "a/b"}])",
         kBuiltinIds, nullptr},
        {"update of a built-in entry",
         R"([{"id": "wan2.2-ti2v-5b", "role": "video", "repo": "x/y", "name": "Wan new", "default": false,
              "kind": "other", "files": ["f"], "about": null, "approxBytes": 5, "license": "MIT", "extra": 1}])",
         kBuiltinIds,
         [](const std::vector<CatalogEntry>& list) {
             // For a built-in id, only name, default, approxBytes and license are taken; repo,
             // kind, files, about and unknown members are ignored.
             Json expected = builtin_catalog()[0];
             expected["name"] = "Wan new";
             expected["default"] = false;
             expected["approxBytes"] = 5;
             expected["license"] = "MIT";
             EXPECT_EQ(list[0], expected);
         }},
        {"new entry takes eleven members and fromSite",
         R"([{"id": "site-video", "role": "video", "repo": "s/v", "name": "SV", "extra": true, "custom": true}])",
         with_new,
         [](const std::vector<CatalogEntry>& list) {
             // A new site entry gets exactly these eleven members in this order, null where the
             // element had none, plus fromSite; unknown members such as custom are dropped.
             EXPECT_EQ(list.back(), Json::parse(R"({"id": "site-video", "name": "SV", "about": null,
                 "role": "video", "kind": null, "default": null, "repo": "s/v", "files": null, "config": null,
                 "license": null, "approxBytes": null, "fromSite": true})"));
             EXPECT_EQ(list[0]["default"], true);  // a site entry that is not default changes nothing
         }},
        {"a later element updates the earlier site entry",
         R"([{"id": "site-video", "role": "video", "repo": "s/v", "name": "first"},
             {"id": "site-video", "role": "image", "repo": "t/w", "name": "second", "kind": "k"}])",
         with_new,
         [](const std::vector<CatalogEntry>& list) {
             // The second element updates the first the same way a built-in is updated: the name
             // changes, while role and kind stay as the first element set them.
             EXPECT_EQ(list.back()["name"], "second");
             EXPECT_EQ(list.back()["role"], "video");
             EXPECT_EQ(list.back()["kind"], nullptr);
         }},
        {"site defaults win over built-in ones",
         R"([{"id": "site-video", "role": "video", "repo": "s/v", "default": true},
             {"id": "site-dir", "role": "director", "repo": "s/d", "default": true},
             {"id": "site-dir2", "role": "director", "repo": "s/e", "default": true}])",
         {"wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-8b", "qwen3-vl-4b", "sam2.1-small", "sam2.1-large",
          "big-lama", "site-video", "site-dir", "site-dir2"},
         [](const std::vector<CatalogEntry>& list) {
             // A site default for a role turns the built-in defaults of that role to false: video
             // (0) and both directors (2, 3), while image (1) keeps true.
             EXPECT_EQ(list[0]["default"], false);
             EXPECT_EQ(list[1]["default"], true);
             EXPECT_EQ(list[2]["default"], false);
             EXPECT_EQ(list[3]["default"], false);  // added where it was missing
             EXPECT_EQ(list[8]["default"], true);
             // Both site directors keep true; nothing limits a role to one default.
             EXPECT_EQ(list[9]["default"], true);
             // No site entry has the select role, so sam2.1-large still has no "default" member.
             EXPECT_FALSE(list[5].contains("default"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        write_file(home.path() / "catalog.json", c.site);
        auto list = catalog_list(home.path());
        EXPECT_EQ(ids_of(list), c.ids);
        if (c.check) c.check(list);
        // Reading never rewrites catalog.json.
        EXPECT_EQ(read_file(home.path() / "catalog.json"), c.site);
    }
}

TEST(CatalogList, CustomEntriesFollowAndEarlierIdsWinLookups) {
    TempDir home;
    write_file(home.path() / "catalog.json", R"([{"id": "shared", "role": "video", "repo": "s/v", "name": "site"}])");
    write_file(home.path() / "settings.json",
               R"({"customModels": [{"id": "shared", "name": "mine", "role": "video"}, "text", 4,
                                    {"id": "big-lama", "name": "my lama", "role": "fill"}]})");
    // 7 built-ins, 1 site entry and 4 customModels elements, with the string and the number kept
    // as they are: 7 + 1 + 4 = 12.
    auto list = catalog_list(home.path());
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list[7]["name"], "site");
    EXPECT_EQ(list[8]["name"], "mine");
    EXPECT_EQ(list[9], "text");
    EXPECT_EQ(list[10], 4);

    // Lookup is by exact, case-sensitive id and takes the first match, so the site's "shared" and
    // the built-in "big-lama" win over the custom ones.
    auto shared = find_catalog_entry(home.path(), "shared");
    ASSERT_TRUE(shared);
    EXPECT_EQ((*shared)["name"], "site");
    EXPECT_EQ((*find_catalog_entry(home.path(), "big-lama"))["name"], "LaMa");
    EXPECT_FALSE(find_catalog_entry(home.path(), "nothing"));
    EXPECT_FALSE(find_catalog_entry(home.path(), "BIG-LAMA"));

    // A customModels that is not a list is ignored, leaving the 7 built-ins plus the site entry.
    write_file(home.path() / "settings.json", R"({"customModels": {"id": "x"}})");
    EXPECT_EQ(ids_of(catalog_list(home.path())).size(), 8u);
}

TEST(AddCustomModel, RepositoryAndRoleRules) {
    const std::string owner_name = "a Hugging Face model is written owner/name, like Wan-AI/Wan2.2-TI2V-5B-Diffusers";
    const std::string role_rule = "you can add your own model for video, image or director";
    struct Case { std::string repo; std::string role; std::string outcome; };  // the id, or the message
    // From these cases: the repository is trimmed of ASCII and Unicode spaces. It must be
    // owner/name with one slash, each part 1 to 96 ASCII characters without spaces and not
    // starting with '.', and it must not equal a built-in repository exactly, whatever the role.
    // The id is "my-" plus the name part lowercased, with '_' turned into '-'. The role must be
    // exactly video, image or director, and is checked after the repository.
    const Case cases[] = {
        {"Wan-AI/Wan2.2-TI2V-5B-Diffusers", "video", "Wan-AI/Wan2.2-TI2V-5B-Diffusers is already in the list"},
        {" \tWan-AI/Wan2.2-TI2V-5B-Diffusers\n ", "video", "Wan-AI/Wan2.2-TI2V-5B-Diffusers is already in the list"},
        {"\u3000fashn-ai/LaMa\u00a0", "image", "fashn-ai/LaMa is already in the list"},
        {"wan-ai/wan2.2-ti2v-5b-diffusers", "video", "my-wan2.2-ti2v-5b-diffusers"},
        {"Wan-AI/Wan2.2-TI2V-5B_Diffusers", "video", "my-wan2.2-ti2v-5b-diffusers"},
        {"o/" + std::string(96, 'N'), "director", "my-" + std::string(96, 'n')},
        {std::string(96, 'o') + "/n", "image", "my-n"},
        {"o/" + std::string(97, 'n'), "video", owner_name},
        {std::string(97, 'o') + "/n", "video", owner_name},
        {"a/b/c", "video", owner_name},
        {"ab", "video", owner_name},
        {"/b", "video", owner_name},
        {"a/", "video", owner_name},
        {".a/b", "video", owner_name},
        {"a/.b", "video", owner_name},
        {"a/..", "video", owner_name},
        {"a/b\u00e9", "video", owner_name},
        {"a b/c", "video", owner_name},
        {"", "video", owner_name},
        {"a/b", "select", role_rule},
        {"a/b", "fill", role_rule},
        {"a/b", "Video", role_rule},
        {"a/b", " video", role_rule},
        {"a/b", "", role_rule},
        {"a/b c", "audio", owner_name},  // the repository is tested first
    };
    for (const Case& c : cases) {
        TempDir home;
        auto added = add_custom_model(home.path(), c.repo, c.role, "");
        if (added) {
            EXPECT_EQ((*added)["id"], c.outcome) << c.repo;
            // Every id produced stays a safe id; the 96-character name gives 3 + 96 = 99
            // characters, under the limit of 100.
            EXPECT_TRUE(safe_model_id((*added)["id"].get<std::string>()));
        } else {
            EXPECT_EQ(added.error(), c.outcome) << c.repo;
            // A refused model writes no settings file.
            EXPECT_FALSE(std::filesystem::exists(home.path() / "settings.json")) << c.repo;
        }
    }
}

TEST(AddCustomModel, EntryAndDisplayName) {
    TempDir home;
    auto added = add_custom_model(home.path(), " Org/My_Model.v2 ", "director", "");
    ASSERT_TRUE(added) << added.error();
    // The display name defaults to the repository's name part as given, and the about text names
    // the repository.
    EXPECT_EQ(*added, Json::parse(R"({"id": "my-my-model.v2", "name": "My_Model.v2",
        "about": "Added by you, from huggingface.co/Org/My_Model.v2.", "role": "director", "kind": "transformers-vl",
        "repo": "Org/My_Model.v2", "files": [], "license": "see the model's page", "approxBytes": 0,
        "custom": true})"));
    // The entry is saved as the only element of customModels, and lookups find it there.
    EXPECT_EQ(load_settings(home.path())["customModels"], Json::array({*added}));
    EXPECT_EQ((*find_catalog_entry(home.path(), "my-my-model.v2")), *added);

    struct Case { std::string given; std::string stored; };
    const std::string sixty_wide(60, 'x');
    // Names are trimmed, a blank name falls back to the repository's name part ("m" from "o/m"),
    // and long names are cut to 60 characters.
    const Case names[] = {
        {"  Mine  ", "Mine"},
        {" \u3000\t ", "m"},
        {std::string(70, 'y'), std::string(60, 'y')},
        {"\u00e9" + std::string(69, 'z'), "\u00e9" + std::string(59, 'z')},  // characters, not bytes
    };
    for (const Case& n : names) {
        auto e = add_custom_model(home.path(), "o/m", "image", n.given);
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)["name"], n.stored);
        // The kind follows the role: image gives diffusers-image, video gives diffusers-video,
        // director gives transformers-vl.
        EXPECT_EQ((*e)["kind"], "diffusers-image");
    }
    EXPECT_EQ((*add_custom_model(home.path(), "o/v", "video", ""))["kind"], "diffusers-video");
}

TEST(AddCustomModel, SameIdReplacesAndMovesToTheEnd) {
    TempDir home;
    write_file(home.path() / "settings.json",
               R"({"port": 8080, "customModels": ["odd", {"id": "my-model-x", "repo": "old/x"}, {"id": "my-y"}]})");
    // a/Model_X and b/model-x both give my-model-x, so each replaces the entry with that id and
    // moves it to the end; c/y gives my-y and replaces the old one. The final order is "odd", c/y,
    // b/model-x.
    ASSERT_TRUE(add_custom_model(home.path(), "a/Model_X", "video", ""));
    ASSERT_TRUE(add_custom_model(home.path(), "c/y", "image", ""));
    ASSERT_TRUE(add_custom_model(home.path(), "b/model-x", "video", "second"));
    Json settings = load_settings(home.path());
    // Other settings and non-object elements survive the rewrites.
    EXPECT_EQ(settings["port"], 8080);
    const Json& custom = settings["customModels"];
    ASSERT_EQ(custom.size(), 3u);
    EXPECT_EQ(custom[0], "odd");
    EXPECT_EQ(custom[1]["repo"], "c/y");
    EXPECT_EQ(custom[2]["repo"], "b/model-x");
    EXPECT_EQ(custom[2]["name"], "second");

    // A custom entry with the repository of an earlier one is no obstacle; only built-ins are.
    write_file(home.path() / "catalog.json", R"([{"id": "s", "role": "video", "repo": "site/model"}])");
    EXPECT_TRUE(add_custom_model(home.path(), "site/model", "video", ""));
}

TEST(AddCustomModel, SaveFailureChangesNothing) {
    TempDir home;
    // A folder in the place of settings.json makes the save fail.
    std::filesystem::create_directory(home.path() / "settings.json");
    auto added = add_custom_model(home.path(), "a/b", "video", "");
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().find("settings"), std::string::npos) << added.error();
    // The failed save leaves the folder as it was.
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "settings.json"));
}

}  // namespace
}  // namespace bc
