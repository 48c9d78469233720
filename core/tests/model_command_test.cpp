/*
 * Runs the use and add-model commands in a TempDir home through run_brindlecast. It checks exit
 * codes, the exact stdout and stderr text, and the settings.json each run leaves. Refusals here
 * exit 1 with an "error: " line on stderr, print nothing on stdout and leave settings untouched.
 */
#include <gtest/gtest.h>

#include "home/settings.hpp"
#include "run_program.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::read_file;
using testing::run_brindlecast;
using testing::TempDir;
using testing::write_file;

TEST(UseCommand, ChoosesAnInstalledModelAndRefusesOthers) {
    TempDir home;
    struct Case { std::string model; std::string err; };
    const Case refused[] = {
        {"no-such-model", "error: no-such-model is not a brindlecast model\n"},
        {"qwen3-vl-4b", "error: Qwen3-VL-4B-Instruct is not installed yet\n"},
    };
    for (const Case& c : refused) {
        auto run = run_brindlecast(home, {"use", c.model});
        EXPECT_EQ(run.exit_code, 1) << c.model;
        EXPECT_EQ(run.out, "") << c.model;
        EXPECT_EQ(run.err, c.err);
    }
    // Refused use commands do not create settings.json at all.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "settings.json"));

    std::filesystem::create_directories(home.path() / "models" / "qwen3-vl-4b");
    write_file(home.path() / "models" / "qwen3-vl-4b" / "model.json", "{}");
    auto run = run_brindlecast(home, {"use", "qwen3-vl-4b"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "qwen3-vl-4b is now in use\n");
    // The stored choice is keyed by the model's role, director here.
    EXPECT_EQ(load_settings(home.path())["active"], (Json{{"director", "qwen3-vl-4b"}}));
}

TEST(AddModelCommand, AddsPrintsAndRefuses) {
    TempDir home;
    // The id is derived from the repo name: "owner/Some_Model" becomes "my-some-model", lowercased
    // with the underscore turned into a hyphen. The shown name keeps "Some_Model" as written.
    auto run = run_brindlecast(home, {"add-model", "owner/Some_Model", "video"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "added Some_Model (video); download it with: brindlecast install my-some-model\n");

    // --name replaces the shown name but not the derived id "my-other".
    run = run_brindlecast(home, {"add-model", "owner/other", "director", "--name", "My director"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "added My director (director); download it with: brindlecast install my-other\n");
    const Json custom = load_settings(home.path())["customModels"];
    ASSERT_EQ(custom.size(), 2u);
    EXPECT_EQ(custom[1]["name"], "My director");

    const std::string before = read_file(home.path() / "settings.json");
    struct Case { std::vector<std::string> args; std::string err; };
    const Case refused[] = {
        {{"add-model", "Wan-AI/Wan2.2-TI2V-5B-Diffusers", "video"},
         "error: Wan-AI/Wan2.2-TI2V-5B-Diffusers is already in the list\n"},
        {{"add-model", "no-slash", "image"},
         "error: a Hugging Face model is written owner/name, like Wan-AI/Wan2.2-TI2V-5B-Diffusers\n"},
    };
    for (const Case& c : refused) {
        auto r = run_brindlecast(home, c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // Exit code 2 marks the argument parser refusing the role, apart from the 1 of a refusal by
    // the command itself. select is not accepted by add-model.
    EXPECT_EQ(run_brindlecast(home, {"add-model", "a/b", "select"}).exit_code, 2);  // the parser refuses the role
    EXPECT_EQ(read_file(home.path() / "settings.json"), before);
}

}  // namespace
}  // namespace bc
