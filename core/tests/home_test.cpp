/*
 * Checks the home helpers against fixed inputs: byte counts turned into short text, seconds turned
 * into UTC text, random hex strings, and how the home, models and outputs folders are chosen from
 * environment variables and settings. Tests that change the environment or the working directory
 * use ScopedEnv and TempDir, so each block starts from known values and leaves nothing behind. The
 * folder tests also check which folders get created on disk and with what permission bits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Below 1000 bytes the count stands alone; kB and MB round to whole numbers; from 1000000000 bytes
// up it is GB with one decimal and no larger unit. 999500 gives 1000 kB rather than 1 MB, so the
// unit is picked before rounding. 1500 and 2500 both giving 2 kB, and 1.25 GB giving 1.2 while
// 1.35 GB gives 1.4, fit rounding halves to the even digit.
TEST(HumanSize, StepsAndRounding) {
    struct Case { std::uint64_t bytes; const char* text; };
    const Case cases[] = {
        {0, "0 B"}, {999, "999 B"}, {1000, "1 kB"}, {1500, "2 kB"}, {2500, "2 kB"},
        {999'499, "999 kB"}, {999'500, "1000 kB"}, {1'000'000, "1 MB"}, {999'999'999, "1000 MB"},
        {1'000'000'000, "1.0 GB"}, {1'250'000'000, "1.2 GB"}, {1'350'000'000, "1.4 GB"},
        {8'000'000'000, "8.0 GB"}, {10'000'000'000'000, "10000.0 GB"},
    };
    for (const Case& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

// The cases sit on both sides of a leap day in a century year divisible by 400, and on both sides
// of the end of February in a century year that is not. The last case is the largest second that
// still has a four-digit year.
TEST(UtcTimestamp, CalendarEdges) {
    struct Case { std::uint64_t secs; const char* text; };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951868799, "2000-02-29T23:59:59Z"},  // leap day of a century leap year
        {951868800, "2000-03-01T00:00:00Z"},
        {4107542399, "2100-02-28T23:59:59Z"},  // 2100 is not a leap year
        {4107542400, "2100-03-01T00:00:00Z"},
        {1772694249, "2026-03-05T07:04:09Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_utc(c.secs), c.text) << c.secs;
    // utc_timestamp reads the clock, so only its shape can be checked.
    EXPECT_TRUE(std::regex_match(utc_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// Each random byte becomes two lowercase hex digits, so n bytes give 2n characters, and n of 0
// gives an empty string.
TEST(RandomHex, LengthAndDigits) {
    for (std::size_t n : {0u, 1u, 4u, 16u, 32u}) {
        std::string h = random_hex(n);
        EXPECT_EQ(h.size(), 2 * n);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    }
    // Two 16-byte draws matching would be a 1 in 2^128 chance, so this shows the output is not
    // fixed.
    EXPECT_NE(random_hex(16), random_hex(16));
}

TEST(HomeDir, ResolutionAndFolders) {
    TempDir dir;
    // Moving the working directory into the temporary folder lets the relative value below resolve
    // there.
    std::filesystem::current_path(dir.path());
    {
        ScopedEnv home("BRINDLECAST_HOME", "data");
        auto h = home_dir();
        EXPECT_EQ(h, dir.path() / "data");  // relative: made absolute, nothing appended
        // home_dir also creates these subfolders and limits the home itself to its owner (mode
        // 0700).
        for (const char* sub : {"models", "runtime", "uploads", "logs", "tools"})
            EXPECT_TRUE(std::filesystem::is_directory(h / sub)) << sub;
        struct stat st{};
        ASSERT_EQ(stat(h.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        ScopedEnv home("BRINDLECAST_HOME", "");  // empty counts as unset
        ScopedEnv data("XDG_DATA_HOME", (dir.path() / "xdg").c_str());
        EXPECT_EQ(home_dir(), dir.path() / "xdg" / "brindlecast");
    }
    {
        // With both variables unset, the home falls back to .local/share under HOME.
        ScopedEnv home("BRINDLECAST_HOME", nullptr);
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv user("HOME", (dir.path() / "user").c_str());
        EXPECT_EQ(home_dir(), dir.path() / "user" / ".local" / "share" / "brindlecast");
    }
}

// Settings can override the models and outputs folders; empty strings and values of the wrong JSON
// type are checked as well.
TEST(HomeDir, ModelsAndOutputsFollowSettings) {
    TempDir dir;
    const auto home = dir.path();
    ScopedEnv docs("XDG_DOCUMENTS_DIR", (dir.path() / "Docs").c_str());

    // With no settings, outputs goes under the folder named by XDG_DOCUMENTS_DIR, and that folder
    // gets created.
    EXPECT_EQ(models_dir(home), home / "models");
    EXPECT_EQ(outputs_dir(home), dir.path() / "Docs" / "brindlecast");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Docs" / "brindlecast"));

    ASSERT_TRUE(testing::replace_settings(home, Json{{"modelsDir", ""}, {"outputs", ""}}));
    EXPECT_EQ(models_dir(home), home / "models");
    // An empty outputs setting gives an empty path instead of the default, while an empty
    // modelsDir falls back to the default.
    EXPECT_EQ(outputs_dir(home), std::filesystem::path());

    const auto elsewhere = dir.path() / "not-there";
    ASSERT_TRUE(testing::replace_settings(home, Json{{"modelsDir", elsewhere.string()}, {"outputs", (dir.path() / "out").string()}}));
    EXPECT_EQ(models_dir(home), elsewhere);
    EXPECT_FALSE(std::filesystem::exists(elsewhere));  // a chosen models folder is never created
    EXPECT_EQ(outputs_dir(home), dir.path() / "out");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "out"));

    // Values of the wrong JSON type are ignored, and both defaults come back.
    ASSERT_TRUE(testing::replace_settings(home, Json{{"modelsDir", 5}, {"outputs", false}}));
    EXPECT_EQ(models_dir(home), home / "models");
    EXPECT_EQ(outputs_dir(home), dir.path() / "Docs" / "brindlecast");
}

}  // namespace
}  // namespace bc
