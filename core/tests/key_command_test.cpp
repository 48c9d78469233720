/*
 * Runs the brindlecast program in a temporary home and checks what it prints and the code it exits
 * with. `key new` puts the name and key on standard output and how to connect on standard error.
 * `key list` shows names and creation times but never a key. `key remove` succeeds even for a name
 * that does not exist. A name that breaks the rule exits with 1 and writes no settings. An unknown
 * command, or `key` alone, exits with 2.
 */
#include <gtest/gtest.h>

#include <regex>

#include "home/settings.hpp"
#include "run_program.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::run_brindlecast;
using testing::TempDir;

TEST(KeyCommand, NewListRemove) {
    TempDir home;
    auto made = run_brindlecast(home, {"key", "new", "phone"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_TRUE(std::regex_match(made.out, std::regex("phone: bc-[0-9a-f]{32}\n"))) << made.out;
    // How the other device uses it: the address with the key in it, at the settings' port.
    const std::string key = made.out.substr(7, 35);
    EXPECT_TRUE(std::regex_search(made.err, std::regex("  http://[^ ]+:7542/#k=" + key + "\n"))) << made.err;
    EXPECT_NE(made.err.find("type the key into the \"Access key\" form"), std::string::npos) << made.err;
    EXPECT_NE(made.err.find("brindlecast serve --host 0.0.0.0"), std::string::npos) << made.err;
    // A 20-character name is also accepted; the list below shows how it lines up.
    ASSERT_EQ(run_brindlecast(home, {"key", "new", std::string(20, 'x')}).exit_code, 0);

    auto list = run_brindlecast(home, {"key", "list"});
    EXPECT_EQ(list.exit_code, 0);
    // Names are padded to 16 columns and then one space: "phone" gets 12 spaces, 17 characters
    // before the time. A 20-character name only gets the single space.
    EXPECT_TRUE(std::regex_match(list.out, std::regex("phone            \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
                                                      "x{20} \\d{4}-.*Z\n")))
        << list.out;
    EXPECT_EQ(list.out.find("bc-"), std::string::npos);  // keys are never printed

    // Removing a name that no key has is not an error, and the same line is printed.
    auto removed = run_brindlecast(home, {"key", "remove", "nobody"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.out, "removed nobody\n");
    EXPECT_EQ(run_brindlecast(home, {"key", "remove", "phone"}).exit_code, 0);
    // Only the 20-x key is left.
    EXPECT_EQ(list_access_keys(home.path()).size(), 1u);
}

TEST(KeyCommand, RefusedNames) {
    TempDir home;
    for (const std::string& name : {std::string(41, 'a'), std::string(""), std::string("a b")}) {
        auto run = run_brindlecast(home, {"key", "new", name});
        EXPECT_EQ(run.exit_code, 1) << name;
        EXPECT_EQ(run.err, "error: a key name is 1-40 letters, digits, - or _\n") << name;
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / "settings.json"));
}

TEST(CommandLine, ExitCodes) {
    TempDir home;
    EXPECT_EQ(run_brindlecast(home, {"--version"}).out, "brindlecast 0.1.0 (build 10)\n");
    EXPECT_EQ(run_brindlecast(home, {"--version"}).exit_code, 0);
    // An unknown command exits with 2; so does `key` with no subcommand, which prints that
    // command's help.
    EXPECT_EQ(run_brindlecast(home, {"clean", "all"}).exit_code, 2);
    auto key_alone = run_brindlecast(home, {"key"});
    EXPECT_EQ(key_alone.exit_code, 2);
    EXPECT_NE(key_alone.err.find("new"), std::string::npos);  // the help of `key`
}

}  // namespace
}  // namespace bc
