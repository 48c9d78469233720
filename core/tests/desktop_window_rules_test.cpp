// Which pages the window shows and which may use its commands.

#include <gtest/gtest.h>

#include "desktop/window_rules.hpp"

namespace bc {
namespace {

TEST(DesktopWindowRules, PagesThatMayUseTheCommands) {
    struct Case {
        const char* uri;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"brindlecast://localhost/index.html", true},
        {"http://127.0.0.1:8642/", true},
        {"http://127.0.0.1:1/any/path?x=1#y", true},
        {"http://127.0.0.1/", true},
        {"http://localhost:8642/", true},
        {"https://127.0.0.1:8642/", false},
        {"http://127.0.0.2:8642/", false},
        {"http://127.0.0.1.example.com:8642/", false},
        {"http://localhost.example.com/", false},
        {"http://user@127.0.0.1:8642/", false},
        {"http://example.com/", false},
        {"brindlecast://evil/index.html", false},
        {"brindlecast://localhost:99/index.html", false},
        {"file:///etc/passwd", false},
        {"data:text/html,hi", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(may_use_commands(c.uri), c.allowed) << c.uri;
}

TEST(DesktopWindowRules, Navigation) {
    struct Case {
        const char* uri;
        Navigation expected;
    };
    const std::vector<Case> cases = {
        {"brindlecast://localhost/index.html", Navigation::Show},
        {"http://127.0.0.1:8642/", Navigation::Show},
        {"http://localhost:8642/api/files/x.mp4", Navigation::Show},
        {"about:blank", Navigation::Show},
        {"blob:http://127.0.0.1:8642/0b0e-11", Navigation::Show},
        {"blob:https://example.com/0b0e-11", Navigation::Refuse},
        {"https://example.com/docs", Navigation::OpenOutside},
        {"http://127.0.0.2:8642/", Navigation::OpenOutside},
        {"https://127.0.0.1:8642/", Navigation::OpenOutside},
        {"file:///etc/passwd", Navigation::Refuse},
        {"data:text/html,<script>1</script>", Navigation::Refuse},
        {"javascript:alert(1)", Navigation::Refuse},
        {"mailto:someone@example.com", Navigation::Refuse},
        {"not a uri", Navigation::Refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(navigation_for(c.uri), c.expected) << c.uri;
}

TEST(DesktopWindowRules, Commands) {
    // Names must match exactly, so a different case, a trailing space, a bare prefix or another
    // namespace is rejected.
    for (const char* name : {"server_ensure", "server_start", "server_stop"}) EXPECT_TRUE(is_app_command(name));
    for (const char* name : {"", "server", "Server_stop", "server_stop ", "plugin:open"}) EXPECT_FALSE(is_app_command(name));
}

}  // namespace
}  // namespace bc
