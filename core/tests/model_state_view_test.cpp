/*
 * These tests call model_abilities and owner_models_state directly on a temporary home, with no
 * server involved, and fake installs by writing an empty model.json. owner_models_state is checked
 * in three settings: the built-in defaults, a site catalog.json that replaces them, and a chosen
 * models folder that does not exist. Its "models" member must equal model_states for the same
 * home.
 */
#include <gtest/gtest.h>

#include "models/report.hpp"
#include "models/state_view.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// An empty manifest in models/<id> is what makes a model count as installed here.
void install(const fs::path& models, const std::string& id) {
    fs::create_directories(models / id);
    write_file(models / id / "model.json", "{}");
}

TEST(ModelAbilities, OneFlagPerRole) {
    TempDir home;
    EXPECT_EQ(model_abilities(home.path()),
              (Json{{"canSelect", false}, {"canFinal", false}, {"canImage", false}, {"canDirect", false}}));
    install(home.path() / "models", "sam2.1-large");
    install(home.path() / "models", "qwen3-vl-4b");
    // big-lama is a fill model, and fill has no ability flag, so the result does not change
    // because of it.
    install(home.path() / "models", "big-lama");  // fill has no flag
    EXPECT_EQ(model_abilities(home.path()),
              (Json{{"canSelect", true}, {"canFinal", false}, {"canImage", false}, {"canDirect", true}}));
}

TEST(OwnerModelsState, MissingAndFolder) {
    TempDir home;
    const fs::path models = home.path() / "models";
    // With false as the second argument, missing.runtime is true.
    Json state = owner_models_state(home.path(), false);
    EXPECT_EQ(state["missing"], Json::parse(R"({"runtime": true, "bytes": 84891000000,
        "models": ["wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-8b", "sam2.1-small", "big-lama"]})"));
    EXPECT_EQ(state["modelsDir"], models.string());
    EXPECT_EQ(state["modelsChosen"], false);
    EXPECT_EQ(state["modelsMissing"], false);  // the default folder is made when missing
    EXPECT_EQ(state["models"], model_states(home.path()));
    // The state has exactly five members: missing, modelsDir, modelsChosen, modelsMissing and
    // models.
    EXPECT_EQ(state.size(), 5u);

    // Site defaults decide what is missing; their sizes count only as whole numbers of 0 or more.
    write_file(home.path() / "catalog.json", R"([
        {"id": "v", "role": "video", "repo": "s/v", "default": true, "approxBytes": -4},
        {"id": "i", "role": "image", "repo": "s/i", "default": true, "approxBytes": 1.5},
        {"id": "d", "role": "director", "repo": "s/d", "default": true, "approxBytes": 1e3},
        {"id": "s", "role": "select", "repo": "s/s", "default": true, "approxBytes": "7"},
        {"id": "f", "role": "fill", "repo": "s/f", "default": true, "approxBytes": 18446744073709551615}])");
    // sam2.1-small covers the select role, so the site's select default "s" is not listed as
    // missing.
    install(models, "sam2.1-small");
    state = owner_models_state(home.path(), true);
    // -4, 1.5 and "7" are not whole numbers of 0 or more. The total shown is the largest 64-bit
    // unsigned value, because the f entry alone already reaches it.
    EXPECT_EQ(state["missing"], Json::parse(R"({"runtime": false, "bytes": 18446744073709551615,
        "models": ["v", "i", "d", "f"]})"));

    // A chosen folder that is not there.
    write_file(home.path() / "settings.json", R"({"modelsDir": ""})");
    // An empty modelsDir still counts as chosen.
    EXPECT_EQ(owner_models_state(home.path(), true)["modelsChosen"], true);
    const fs::path gone = home.path() / "unplugged";
    write_file(home.path() / "settings.json", Json{{"modelsDir", gone.string()}}.dump());
    state = owner_models_state(home.path(), true);
    EXPECT_EQ(state["modelsChosen"], true);
    EXPECT_EQ(state["modelsMissing"], true);
    EXPECT_EQ(state["modelsDir"], gone.string());
    // A chosen folder that is missing is reported, not created, unlike the default folder.
    EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
}  // namespace bc
