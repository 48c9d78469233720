#include <gtest/gtest.h>

#include "json_text.hpp"

namespace bc {
namespace {

TEST(JsonText, ParseRules) {
    struct Case { std::string text; bool ok; };
    const Case cases[] = {
        {" {\"a\": 1} \n", true}, {"[1,2]", true}, {"{} {}", false}, {"", false},
        {"\xEF\xBB\xBF{}", false}, {"\"\xC3\x28\"", false}, {"\"\xED\xA0\x80\"", false},
        {std::string(256, '[') + std::string(256, ']'), true},
        {std::string(257, '[') + std::string(257, ']'), false},
        {"\"" + std::string(1000, '[') + "\"", true},  // brackets inside a string are not nesting
    };
    for (const Case& c : cases) EXPECT_EQ(parse_json(c.text).ok(), c.ok) << c.text.substr(0, 40);
}

TEST(JsonText, PrintedForms) {
    Json v{{"b", 1}, {"a", Json{{"d", Json::array()}, {"c", "é"}}}};
    EXPECT_EQ(compact_json(v), "{\"a\":{\"c\":\"é\",\"d\":[]},\"b\":1}");
    EXPECT_EQ(pretty_json(v), "{\n  \"a\": {\n    \"c\": \"é\",\n    \"d\": []\n  },\n  \"b\": 1\n}");
    // Bytes that are not UTF-8 must never make printing throw.
    EXPECT_NO_THROW(compact_json(Json("\xFF")));
}

// An object given member by member as text, in any order, some members given
// twice: the same text as writing the object whole.
TEST(JsonText, ObjectWrittenFromItsMembersText) {
    const Json cases[] = {
        Json::object(),
        Json{{"models", Json::array({1, "x"})}},
        Json{{"a", 1}, {"models", nullptr}, {"z", Json{{"k", "v"}}}},
        Json{{"mode", "api"}, {"models", Json::object()}, {"modelsChosen", true}, {"modelsDir", "/m"}},
        Json{{"models", 2}, {"n", Json::array()}, {"N", 1.5}, {"_", -3}},
        Json{{"a", "\xFF"}, {"models", "text"}},
        Json{{"qu\"ote", 1}, {"back\\slash", 2}, {"new\nline", 3}, {"\xC3\xA9t\xC3\xA9", 4}, {"~", 5}},
    };
    for (const Json& c : cases) {
        SCOPED_TRACE(compact_json(c));
        JsonObjectText text;
        for (auto it = c.rbegin(); it != c.rend(); ++it) text.set_value(it.key(), Json("stale"));
        for (const auto& [k, v] : c.items()) text.set(k, compact_json(v));
        EXPECT_EQ(text.text(), compact_json(c));
    }
}

}  // namespace
}  // namespace bc
