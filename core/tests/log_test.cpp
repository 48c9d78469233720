/*
 * Checks log_line, which appends one timestamped entry to logs/brindlecast.log under the home and
 * echoes the bare message to standard error unless BRINDLECAST_QUIET is set. A missing logs folder
 * skips the file but not the echo. A log over 20,000,000 bytes is moved to brindlecast.log.1
 * before the next entry is written.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "home/log.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// Captures whatever log_line writes to standard error during this one call.
std::string capture_echo(const std::filesystem::path& home, const char* message) {
    ::testing::internal::CaptureStderr();
    log_line(home, message);
    return ::testing::internal::GetCapturedStderr();
}

TEST(LogLine, FileLineAndEcho) {
    TempDir home;
    std::filesystem::create_directory(home.path() / "logs");
    {
        ScopedEnv quiet("BRINDLECAST_QUIET", nullptr);
        EXPECT_EQ(capture_echo(home.path(), "server: stopped"), "server: stopped\n");
    }
    {
        ScopedEnv quiet("BRINDLECAST_QUIET", "");  // present counts, even empty
        EXPECT_EQ(capture_echo(home.path(), "two\nlines"), "");
    }
    std::string log = read_file(home.path() / "logs" / "brindlecast.log");
    // Each entry is a UTC timestamp to the second ending in Z, then a space and the message; a
    // message holding a newline is written as is, not split into two entries.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ server: stopped\n)"
                                                 R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ two\nlines\n)")))
        << log;
}

TEST(LogLine, MissingFolderStillEchoes) {
    TempDir home;
    ScopedEnv quiet("BRINDLECAST_QUIET", nullptr);
    EXPECT_EQ(capture_echo(home.path(), "lost"), "lost\n");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "logs"));
}

TEST(LogLine, RotatesPastTheLimit) {
    ScopedEnv quiet("BRINDLECAST_QUIET", "1");
    struct Case { std::uintmax_t size; bool rotates; };
    // At exactly 20,000,000 bytes the entry is still appended; one byte more rotates.
    for (Case c : {Case{20'000'000, false}, Case{20'000'001, true}}) {
        TempDir home;
        auto logs = home.path() / "logs";
        std::filesystem::create_directory(logs);
        testing::write_file(logs / "brindlecast.log.1", "older");
        { std::ofstream(logs / "brindlecast.log"); }
        std::filesystem::resize_file(logs / "brindlecast.log", c.size);
        log_line(home.path(), "next");
        if (c.rotates) {
            EXPECT_EQ(std::filesystem::file_size(logs / "brindlecast.log.1"), c.size);
            // 20 timestamp characters, a space, "next" and the newline: 20 + 1 + 4 + 1 = 26.
            EXPECT_EQ(std::filesystem::file_size(logs / "brindlecast.log"), 26u);  // one line
        } else {
            EXPECT_EQ(read_file(logs / "brindlecast.log.1"), "older");
            EXPECT_GT(std::filesystem::file_size(logs / "brindlecast.log"), c.size);
        }
    }
}

}  // namespace
}  // namespace bc
