/*
 * Checks log_tail, which returns at most the last 200 lines of a file, joined with \n and without
 * a final newline. CRLF endings become \n, empty lines in between stay, a missing file gives an
 * empty string, and lines thousands of bytes long still come back whole.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/control.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

std::string numbered(int from, int to, std::size_t width = 0, const char* end = "\n") {
    std::string out;
    for (int i = from; i <= to; ++i) out += fmt::format("{:<{}}{}", fmt::format("line {}", i), width, end);
    return out;
}

TEST(LogTail, LastTwoHundredLines) {
    struct Case { std::string text; std::string tail; };
    const Case cases[] = {
        {"", ""},
        {"a\nb\nc", "a\nb\nc"},
        {"a\r\nb\r\n", "a\nb"},
        {"a\n\nb\n", "a\n\nb"},
        {numbered(1, 250), numbered(51, 250).substr(0, numbered(51, 250).size() - 1)},
        // Long lines: the end of the file is read in growing windows.
        {numbered(1, 400, 3000), [] {
             std::string t = numbered(201, 400, 3000);
             return t.substr(0, t.size() - 1);
         }()},
        {"ok \xC3\x28 bad", "ok \xEF\xBF\xBD( bad"},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        testing::write_file(dir.path() / "x.log", c.text);
        EXPECT_EQ(log_tail(dir.path() / "x.log"), c.tail) << c.text.substr(0, 30);
    }
    EXPECT_EQ(log_tail(dir.path() / "missing.log"), "");
}

}  // namespace
}  // namespace bc
