// The page as the real server serves it: the carried texts byte for byte,
// and the owner token only in a page asked for straight from this computer.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "http_client.hpp"
#include "run_program.hpp"
#include "server/page.hpp"
#include "server_home.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProgram;
using testing::eventually;
using testing::http_request;
using testing::read_file;
using testing::ServerHome;

const std::filesystem::path kPage = std::filesystem::path(SOURCE_DIR) / "core" / "page";

std::string with_boot(std::string page, const std::string& boot) {
    const std::string marker = "<!--boot-->";
    page.replace(page.find(marker), marker.size(), boot);
    return page;
}

TEST(Page, ScriptStringEscapesForAScriptElement) {
    const struct {
        std::string_view text, literal;
    } cases[] = {
        {"", R"("")"},
        {"0f3a9c", R"("0f3a9c")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"</script><!--", R"("\u003c/script>\u003c!--")"},
        {"line\nfeed\ttab\x7f", R"("line\u000afeed\u0009tab\u007f")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\xF0\x9F\x8E\xAC", R"("\ud83c\udfac")"},
        {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},  // an over-long '/'
    };
    for (const auto& c : cases) EXPECT_EQ(script_string(c.text), c.literal) << c.text;
}

TEST(Page, BootReplacesEveryMarker) {
    EXPECT_EQ(boot_page("a<!--boot-->b<!--boot-->", "t\"k"),
              "a<script>window.BC_TOKEN=\"t\\\"k\";</script><script>window.BC_BUILD=10;</script>b"
              "<script>window.BC_TOKEN=\"t\\\"k\";</script><script>window.BC_BUILD=10;</script>");
    EXPECT_EQ(boot_page("<!--boot-->", std::nullopt), "<script>window.BC_BUILD=10;</script>");
    EXPECT_EQ(boot_page("no marker", "t"), "no marker");
}

class ServedPage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(eventually([&] { return home_.answers(); }, 10s)) << server_.err();
    }

    ServerHome home_;
    BackgroundProgram server_{home_.serve_args(), home_.env()};
};

TEST_F(ServedPage, OwnerTokenOnlyForThisComputer) {
    const std::string page = read_file(kPage / "index.html");
    const std::string build = "<script>window.BC_BUILD=10;</script>";
    const std::string owner = fmt::format("<script>window.BC_TOKEN=\"{}\";</script>{}", home_.token(), build);

    const struct {
        const char* what;
        testing::HeaderList headers;
        bool local;
    } cases[] = {
        {"localhost", {}, true},
        {"127.0.0.1", {{"Host", fmt::format("127.0.0.1:{}", home_.port)}}, true},
        {"another host", {{"Host", "bc.example.test"}}, false},
        {"x-forwarded-for", {{"X-Forwarded-For", "203.0.113.7"}}, false},
        {"forwarded", {{"Forwarded", "for=203.0.113.7"}}, false},
        {"cf-connecting-ip", {{"CF-Connecting-IP", "203.0.113.7"}}, false},
    };
    for (const auto& c : cases) {
        auto reply = http_request(home_.port, "GET", "/", c.headers);
        EXPECT_EQ(reply.status, 200) << c.what;
        ASSERT_TRUE(reply.header("content-type")) << c.what;
        EXPECT_EQ(*reply.header("content-type"), "text/html; charset=utf-8");
        ASSERT_TRUE(reply.header("cache-control")) << c.what;
        EXPECT_EQ(*reply.header("cache-control"), "no-store");
        // No other site may frame the page and lure the owner's clicks onto it.
        ASSERT_TRUE(reply.header("content-security-policy")) << c.what;
        EXPECT_EQ(*reply.header("content-security-policy"), "frame-ancestors 'none'");
        ASSERT_TRUE(reply.header("x-frame-options")) << c.what;
        EXPECT_EQ(*reply.header("x-frame-options"), "DENY");
        EXPECT_EQ(reply.body, with_boot(page, c.local ? owner : build)) << c.what;
        EXPECT_EQ(reply.body.find("<!--boot-->"), std::string::npos);
    }
}

TEST_F(ServedPage, FilesAreTheirSourcesByteForByte) {
    struct File {
        std::string path;
        std::string body;
        const char* type;
    };
    const char* script = "text/javascript; charset=utf-8";
    std::vector<File> files = {
        {"/app.js", read_file(kPage / "app.js"), script},
        {"/app.css", read_file(kPage / "app.css"), "text/css; charset=utf-8"},
        {"/icon.svg", read_file(kPage / "icon.svg"), "image/svg+xml"},
    };
    // Every module the entry may import, under js/ by its file name.
    for (const auto& entry : std::filesystem::directory_iterator(kPage / "js")) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(".js")) files.push_back({"/js/" + name, read_file(entry.path()), script});
    }
    ASSERT_GT(files.size(), 4u);
    for (const auto& f : files) {
        auto reply = http_request(home_.port, "GET", f.path, {{"X-Forwarded-For", "203.0.113.7"}});
        EXPECT_EQ(reply.status, 200) << f.path;
        ASSERT_TRUE(reply.header("content-type")) << f.path;
        EXPECT_EQ(*reply.header("content-type"), f.type);
        EXPECT_EQ(reply.header("cache-control"), nullptr) << f.path;
        EXPECT_FALSE(f.body.empty());
        EXPECT_TRUE(reply.body == f.body) << f.path << " differs from its source";
    }
    // The page loads its script as a module.
    EXPECT_NE(read_file(kPage / "index.html").find(R"(<script type="module" src="app.js"></script>)"), std::string::npos);
}

TEST_F(ServedPage, UnknownModulesAreNotFound) {
    for (const char* path : {"/js/nothing.js", "/js/", "/js/..%2fapp.js", "/js/app.css", "/js/core.js/x"}) {
        auto reply = http_request(home_.port, "GET", path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.body, "") << path;
    }
}

}  // namespace
}  // namespace bc
