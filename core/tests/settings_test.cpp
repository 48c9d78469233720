/*
 * Tests the settings file kept in a home directory. It covers lenient reading as an object, sorted
 * and indented writing with mode 0600, refusal to write over a file that does not parse, the port
 * rules, the owner token and named access keys. Each test makes its own TempDir, writes raw text
 * with write_file and checks what comes back with read_file or load_settings, so no test depends
 * on another's files. The last two tests call write_file_atomic directly: its per-process
 * temporary name, its error text, and concurrent writers in one process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "home/settings.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Returns only the permission bits, so 0600 compares directly. The result of stat is not checked:
// for a missing file st stays zeroed and this returns 0.
unsigned file_mode(const std::filesystem::path& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Arrays, scalars, broken or trailing text, an empty file, a leading byte-order mark and invalid
// UTF-8 are each read like a missing file, as an empty object.
TEST(LoadSettings, OddFilesReadAsEmptyObject) {
    const std::string cases[] = {
        "[]", "null", "\"text\"", "42", "true", "{", "{} x", "",
        "\xEF\xBB\xBF{\"port\": 8080}",  // byte-order mark
        "{\"port\": \"\xFF\"}",          // not UTF-8
    };
    TempDir home;
    EXPECT_EQ(load_settings(home.path()), Json::object());  // no file at all
    for (const std::string& text : cases) {
        write_file(home.path() / "settings.json", text);
        EXPECT_EQ(load_settings(home.path()), Json::object()) << text;
    }
    // Blank lines and spaces around an object are accepted, unlike the byte-order mark above.
    write_file(home.path() / "settings.json", "  \n{\"port\": 8080}\n ");
    EXPECT_EQ(load_settings(home.path()), (Json{{"port", 8080}}));
}

TEST(UpdateSettings, PrettySortedNoTrailingNewline) {
    TempDir home;
    // The written text uses two-space indentation and has no newline after the closing brace.
    ASSERT_TRUE(update_settings(home.path(), [](Json& s) { s["port"] = 7542; }));
    EXPECT_EQ(read_file(home.path() / "settings.json"), "{\n  \"port\": 7542\n}");
    // Keys come out sorted whatever order they went in, empty containers stay on one line, and é
    // is written as is rather than escaped.
    ASSERT_TRUE(testing::replace_settings(home.path(), Json{{"z", Json::array()}, {"a", Json::object()}, {"m", "é"}}));
    EXPECT_EQ(read_file(home.path() / "settings.json"), "{\n  \"a\": {},\n  \"m\": \"é\",\n  \"z\": []\n}");
    EXPECT_EQ(file_mode(home.path() / "settings.json"), 0600u);
}

TEST(UpdateSettings, KeepsUnknownMembersAndAFailedChangeWritesNothing) {
    TempDir home;
    write_file(home.path() / "settings.json", R"({"port": 8080, "later": {"x": [1]}})");
    // Members the code does not use, like later, survive a change to another member.
    ASSERT_TRUE(update_settings(home.path(), [](Json& s) { s["mode"] = "local"; }));
    EXPECT_EQ(load_settings(home.path()), Json::parse(R"({"later": {"x": [1]}, "mode": "local", "port": 8080})"));

    const std::string before = read_file(home.path() / "settings.json");
    // The change function may return a Status. On failure its edits to the Json are dropped, the
    // same error text comes back, and the file stays byte for byte as before.
    Status refused = update_settings(home.path(), [](Json& s) -> Status {
        s["mode"] = "api";
        return fail("no GPU server at that address");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no GPU server at that address");
    EXPECT_EQ(read_file(home.path() / "settings.json"), before);
}

// A settings file that does not parse is the user's to mend: readers see the
// defaults and the log says where it broke; no writer replaces it.
TEST(DamagedSettings, ReadersGetDefaultsWritersAreRefused) {
    // where is text the error must contain: the line and column, or the reason the file was
    // refused.
    struct Case { const char* name; std::string text; std::string where; };
    const Case cases[] = {
        {"trailing comma", "{\n  \"port\": 8080,\n}", "line 3, column 1"},
        {"truncated", "{\n  \"port\": 80", "line 2, column 13"},
        {"binary", std::string("\x00\x01\xFE\xFF", 4), "not UTF-8"},
        {"empty", "", "it is empty"},
        {"not an object", "[1, 2]", "it holds no settings object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        std::filesystem::create_directory(home.path() / "logs");
        testing::ScopedEnv quiet("BRINDLECAST_QUIET", "1");
        const auto file = home.path() / "settings.json";
        write_file(file, c.text);

        // Lenient readers fall back to defaults: an empty object and port 7542.
        EXPECT_EQ(load_settings(home.path()), Json::object());
        EXPECT_EQ(settings_port(home.path()), 7542);
        // read_settings is the strict reader. Its error starts with the file path and "does not
        // parse (", and the same text appears in the log file, which is why the logs directory is
        // made first.
        Result<Json> read = read_settings(home.path());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().rfind(file.string() + " does not parse (", 0), 0u) << read.error();
        EXPECT_NE(read.error().find(c.where), std::string::npos) << read.error();
        EXPECT_NE(read_file(home.path() / "logs" / "brindlecast.log").find(read.error()), std::string::npos);

        bool changed = false;
        // Writers refuse before calling the change function, giving the reader's error, and both
        // access-key calls refuse too, so the damaged text is left for the user.
        Status update = update_settings(home.path(), [&](Json&) { changed = true; });
        ASSERT_FALSE(update);
        EXPECT_EQ(update.error(), read.error());
        EXPECT_FALSE(changed);
        EXPECT_FALSE(create_access_key(home.path(), "phone"));
        EXPECT_FALSE(remove_access_key(home.path(), "phone"));
        EXPECT_EQ(read_file(file), c.text);
    }
}

// Only a non-negative JSON integer counts. A missing, negative, float, exponent, string or null
// value gives 7542. Zero is kept, and 70000 wraps to 16 bits: 70000 - 65536 = 4464.
TEST(SettingsPort, Rules) {
    struct Case { const char* json; std::uint16_t port; };
    const Case cases[] = {
        {"{}", 7542}, {"{\"port\": 8080}", 8080}, {"{\"port\": 65535}", 65535},
        {"{\"port\": 70000}", 4464}, {"{\"port\": 0}", 0}, {"{\"port\": -1}", 7542},
        {"{\"port\": 8080.0}", 7542}, {"{\"port\": 8e3}", 7542}, {"{\"port\": \"8080\"}", 7542},
        {"{\"port\": null}", 7542},
    };
    TempDir home;
    for (const Case& c : cases) {
        write_file(home.path() / "settings.json", c.json);
        EXPECT_EQ(settings_port(home.path()), c.port) << c.json;
    }
}

// A 64-character token is read back without its newline. A 31-character file is replaced by a
// fresh 64-character token at mode 0600, which is returned again on the next call. A deleted file
// yields yet another token.
TEST(OwnerToken, KeptReplacedOrCreated) {
    TempDir home;
    const auto path = home.path() / "token";
    const std::string good(64, 'a');
    write_file(path, good + "\n");
    EXPECT_EQ(owner_token(home.path()), good);

    write_file(path, std::string(31, 'b'));
    std::string fresh = owner_token(home.path());
    EXPECT_EQ(fresh.size(), 64u);
    EXPECT_EQ(read_file(path), fresh);
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(owner_token(home.path()), fresh);

    std::filesystem::remove(path);
    EXPECT_NE(owner_token(home.path()), fresh);
}

// Names must be 1 to 40 ASCII letters, digits, - or _, so é, a blank and a dot fail. owner is
// refused with a different message, so its text is not checked here.
TEST(AccessKeys, NameRule) {
    struct Case { std::string name; bool ok; };
    const Case cases[] = {
        {"", false}, {std::string(41, 'a'), false}, {"a b", false}, {"é", false}, {"x.y", false},
        {"A-b_9", true}, {std::string(40, 'z'), true}, {"link", true},
        {"owner", false},  // the owner's own name on jobs and files
    };
    TempDir home;
    for (const Case& c : cases) {
        auto r = create_access_key(home.path(), c.name);
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        if (!r.ok() && c.name != "owner") { EXPECT_EQ(r.error(), "a key name is 1-40 letters, digits, - or _"); }
    }
}

// Creating under an existing name issues a new key and moves that entry to the end. After phone,
// tablet, phone the list is tablet then phone. Keys are "bc-" plus 32 characters, 35 in all.
TEST(AccessKeys, CreateTwiceReplacesAndRemove) {
    TempDir home;
    auto first = create_access_key(home.path(), "phone");
    ASSERT_TRUE(first);
    ASSERT_TRUE(create_access_key(home.path(), "tablet"));
    auto second = create_access_key(home.path(), "phone");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(second->starts_with("bc-"));
    EXPECT_EQ(second->size(), 35u);

    auto keys = list_access_keys(home.path());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]["name"], "tablet");
    EXPECT_EQ(keys[1]["name"], "phone");
    EXPECT_EQ(keys[1]["key"], *second);

    // Removing an unknown name succeeds and changes nothing.
    ASSERT_TRUE(remove_access_key(home.path(), "nobody"));
    EXPECT_EQ(list_access_keys(home.path()).size(), 2u);
    ASSERT_TRUE(remove_access_key(home.path(), "phone"));
    EXPECT_EQ(list_access_keys(home.path()).size(), 1u);

    // Removing from a home with no settings file succeeds and writes a file holding an empty keys
    // array.
    TempDir empty;
    ASSERT_TRUE(remove_access_key(empty.path(), "phone"));
    EXPECT_EQ(load_settings(empty.path()), (Json{{"keys", Json::array()}}));
}

// The temporary file sits beside the target and is named with the target's stem, ".tmp" and the
// process id. It is gone after a successful write.
TEST(WriteFileAtomic, TemporaryNameAndErrors) {
    TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.path() / "a.json", "one"));
    EXPECT_EQ(read_file(dir.path() / "a.json"), "one");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ("a.tmp" + std::to_string(getpid()))));

    // With the directory missing, the error names the temporary path followed by the system's
    // error text.
    auto r = write_file_atomic(dir.path() / "missing" / "token", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (dir.path() / "missing" / ("token.tmp" + std::to_string(getpid()))).string() +
                             ": No such file or directory");
}

// Threads of one process share the temporary name; they must take turns.
TEST(WriteFileAtomic, ConcurrentSavesLeaveOneWholeValue) {
    // Eight threads each save 50 times, each with its own pad length of 4000 + 100 * t. If two
    // saves interleaved in the shared temporary file, the result could pair one writer's number
    // with another's pad. The final check requires the pad to match whichever writer won.
    TempDir home;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Json s{{"writer", t}, {"pad", std::string(4000 + 100 * t, 'x')}};
                EXPECT_TRUE(testing::replace_settings(home.path(), s));
            }
        });
    }
    for (auto& th : threads) th.join();
    Json s = load_settings(home.path());
    ASSERT_TRUE(s.contains("writer"));
    int writer = s["writer"];
    EXPECT_EQ(s["pad"], std::string(4000 + 100 * writer, 'x'));
}

}  // namespace
}  // namespace bc
