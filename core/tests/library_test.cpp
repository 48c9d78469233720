// Output names, the library lines and their reading.

#include <gtest/gtest.h>

#include <filesystem>

#include "home/settings.hpp"
#include "jobs/library.hpp"
#include "jobs/output_name.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The title is lower-cased and each run of other characters becomes one hyphen, trimmed at the
// ends and cut to six words. "Café au lait" drops the é and gives "caf-au-lait". gait is used only
// when title is empty or not a string. Anything that leaves no slug, including null params, falls
// back to "movie".
TEST(OutputName, SlugsFromTitleOrGait) {
    struct Case {
        const char* params;
        const char* slug;
    };
    const Case cases[] = {
        {R"({"title":"Hello, World!"})", "hello-world"},
        {R"({"title":"","gait":"walk"})", "walk"},
        {R"({"title":"Café au lait"})", "caf-au-lait"},
        {R"({"title":"one two three four five six seven"})", "one-two-three-four-five-six"},
        {R"({"title":"!!!"})", "movie"},
        {R"({"title":"!!!","gait":"run"})", "movie"},  // a non-empty title wins even when nothing is left of it
        {R"({"title":5,"gait":"Jog"})", "jog"},
        {R"({"title":"日本 の Cat2"})", "cat2"},
        {R"({})", "movie"},
        {"null", "movie"},
    };
    for (const Case& c : cases) EXPECT_EQ(output_slug(job_params_from_json(Json::parse(c.params))), c.slug) << c.params;
}

TEST(OutputName, DayFolderAndExtension) {
    // The day folder is the first ten characters of the time. The file name is the slug, a hyphen
    // and the job id. The last flag picks .png over .mp4.
    EXPECT_EQ(output_relative_path("2026-12-12T00:00:03Z", "hello-world", "j3f9a01c2de", false),
              "2026-12-12/hello-world-j3f9a01c2de.mp4");
    EXPECT_EQ(output_relative_path("2026-01-02T23:59:59Z", "movie", "j0000000000", true),
              "2026-01-02/movie-j0000000000.png");
}

TEST(OutputName, UnfinishedMoviesAreTheWorkersTemporaryNamesOnly) {
    struct Case { const char* name; bool unfinished; };
    // A name counts only if it is hidden, has something before ".mp4", and ends in twelve
    // lower-case hex digits plus ".part".
    for (Case c : {Case{".walk-j3f9a01c2de.mp4.0123456789ab.part", true},
                   Case{".a.mp4.ffffffffffff.part", true},
                   Case{"walk-j3f9a01c2de.mp4.0123456789ab.part", false},   // not hidden
                   Case{".walk-j3f9a01c2de.mp4.0123456789a.part", false},   // 11 digits
                   Case{".walk-j3f9a01c2de.mp4.0123456789AB.part", false},  // upper case
                   Case{".walk-j3f9a01c2de.png.0123456789ab.part", false},
                   Case{".walk-j3f9a01c2de.mp4.0123456789ab", false},
                   Case{".mp4.0123456789ab.part", false},
                   Case{"walk-j3f9a01c2de.mp4", false}})
        EXPECT_EQ(unfinished_movie_name(c.name), c.unfinished) << c.name;
}

// Only matching names inside day-named folders are removed; the same name in "my films" or at the
// top is kept.
TEST(OutputName, RemovesUnfinishedMoviesFromDayFoldersOnly) {
    TempDir outputs;
    const std::string part = ".walk-j3f9a01c2de.mp4.0123456789ab.part";
    for (const char* folder : {"2026-12-12", "2026-12-13", "my films"}) fs::create_directories(outputs.path() / folder);
    for (const char* file : {"2026-12-12/walk-j3f9a01c2de.mp4", "2026-12-12/notes.part", "my films/x.mp4"})
        write_file(outputs.path() / file, "kept");
    for (const char* folder : {"2026-12-12", "2026-12-13"}) write_file(outputs.path() / folder / part, "half");
    write_file(outputs.path() / "my films" / part, "someone else's");
    write_file(outputs.path() / part, "someone else's");

    // Two files are removed, and other .part files in a day folder stay.
    EXPECT_EQ(remove_unfinished_movies(outputs.path()), 2);
    EXPECT_FALSE(fs::exists(outputs.path() / "2026-12-12" / part));
    EXPECT_FALSE(fs::exists(outputs.path() / "2026-12-13" / part));
    for (const std::string& file : std::vector<std::string>{"2026-12-12/walk-j3f9a01c2de.mp4", "2026-12-12/notes.part", "my films/x.mp4",
                             "my films/" + part, part})
        EXPECT_TRUE(fs::exists(outputs.path() / file)) << file;
    // A missing outputs folder removes nothing and gives 0.
    EXPECT_EQ(remove_unfinished_movies(outputs.path() / "missing"), 0);
}

// In these tables "owner" stands for the owner; any other text is a key's name.
Viewer as_viewer(std::string_view name) {
    // The same mapping as the table helper in the job store tests.
    return name == "owner" ? Viewer::owner() : Viewer::key(std::string(name));
}

// Settings point outputs at a second temporary folder. library.jsonl lives there, and the log
// lives under home.
struct LibraryHome {
    ScopedEnv quiet{"BRINDLECAST_QUIET", "1"};
    TempDir home;
    TempDir outputs;

    LibraryHome() {
        fs::create_directories(home.path() / "logs");
        EXPECT_TRUE(testing::replace_settings(home.path(), Json{{"outputs", outputs.path().string()}}));
    }
    // A result file and its entry line.
    std::string entry(const std::string& file, const char* owner) const {
        // The result file is made first because read_library leaves out entries whose file is
        // missing.
        fs::create_directories((outputs.path() / file).parent_path());
        write_file(outputs.path() / file, "x");
        Json e = library_entry(file, "j0", Json{{"owner", owner}}, JobParams{}, nullptr, nullptr, "now");
        return compact_json(e);
    }
    std::string library() const { return read_file(outputs.path() / "library.jsonl"); }
    std::string log() const { return read_file(home.path() / "logs" / "brindlecast.log"); }
    std::vector<std::string> files(std::string_view viewer) const {
        std::vector<std::string> out;
        // An entry without a file member shows as "?".
        for (const Json& e : read_library(home.path(), as_viewer(viewer))) out.push_back(e.value("file", "?"));
        return out;
    }
};

TEST(LibraryEntry, CopiesTheFixedParamsAndNothingElse) {
    const Json params = Json::parse(
        R"({"kind":"video","mode":"move","quality":"preview","gait":"walk","frames":48,"seconds":2.5,)"
        R"("prompt":"a cat","seed":7,"title":"Cat","image":"ab.png","mask":"data:..."})");
    const Json record = Json::parse(R"({"id":"j1","owner":"phone","plan":{"old":true}})");
    const Json plan = Json{{"subject", "cat"}};
    // The record gives only owner and its own plan is replaced by the plan argument. From params,
    // title, mask and image are not copied.
    const Json entry = library_entry("2026-12-12/cat-j1.mp4", "j1", record, job_params_from_json(params), nullptr,
                                     plan, "2026-12-12T10:00:00Z");
    // The entry is written with members sorted by name; width, height and image are null here.
    EXPECT_EQ(compact_json(entry),
              R"({"created":"2026-12-12T10:00:00Z","file":"2026-12-12/cat-j1.mp4","frames":48,"gait":"walk",)"
              R"("height":null,"image":null,"job":"j1","kind":"video","mode":"move","owner":"phone",)"
              R"("plan":{"subject":"cat"},"prompt":"a cat","quality":"preview","seconds":2.5,"seed":7,"width":null})");
}

TEST(Library, AppendsWholeLinesAndListsNewestFirst) {
    LibraryHome h;
    for (const char* file : {"2026-12-12/a-j1.mp4", "2026-12-12/b-j2.png", "2026-12-13/c-j3.mp4"}) {
        Json e = Json::parse(h.entry(file, "owner"));
        append_library_entry(h.home.path(), e);
    }
    const std::string text = h.library();
    // Each append adds one line ending in a line feed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(text.back(), '\n');
    // The list runs newest first, the reverse of file order.
    EXPECT_EQ(h.files("owner"), (std::vector<std::string>{"2026-12-13/c-j3.mp4", "2026-12-12/b-j2.png",
                                                          "2026-12-12/a-j1.mp4"}));
    fs::remove(h.outputs.path() / "2026-12-12/b-j2.png");
    // Once its file is deleted, an entry drops out of the list.
    EXPECT_EQ(h.files("owner"), (std::vector<std::string>{"2026-12-13/c-j3.mp4", "2026-12-12/a-j1.mp4"}));
}

TEST(Library, BadLinesAreSkippedLoggedAndHideNothing) {
    LibraryHome h;
    const std::string text = h.entry("d/a.mp4", "owner") + "\n" + "{not json\n" + "\r\n" + "\xFF\xFE\n" +
                             h.entry("d/b.mp4", "owner") + "\r\n" + "[1,2]\n" + R"({"file":"d/gone.mp4"})" + "\n" +
                             h.entry("d/c.mp4", "owner");  // the last line without its line feed counts
    write_file(h.outputs.path() / "library.jsonl", text);
    EXPECT_EQ(h.files("owner"), (std::vector<std::string>{"d/c.mp4", "d/b.mp4", "d/a.mp4"}));
    const std::string log = h.log();
    EXPECT_NE(log.find("library: line 2 of"), std::string::npos) << log;
    EXPECT_NE(log.find("library: line 4 of"), std::string::npos) << log;
    EXPECT_EQ(log.find("line 3 of"), std::string::npos) << "an empty line is not worth a log line";
}

TEST(Library, ALineCutShortDoesNotSwallowTheNextOne) {
    LibraryHome h;
    const std::string first = h.entry("d/a.mp4", "owner");
    // The file ends with a line cut short and no line feed.
    write_file(h.outputs.path() / "library.jsonl", first + "\n" + first.substr(0, 20));
    append_library_entry(h.home.path(), Json::parse(h.entry("d/b.mp4", "owner")));
    // The append starts on a fresh line, so the cut line stays a bad line of its own and the new
    // entry is still read.
    EXPECT_EQ(h.files("owner"), (std::vector<std::string>{"d/b.mp4", "d/a.mp4"}));
}

TEST(Library, ViewersSeeTheirOwnEntries) {
    LibraryHome h;
    // An entry with its owner member removed is shown to the owner only.
    Json no_owner = Json::parse(h.entry("d/n.mp4", "owner"));
    no_owner.erase("owner");
    write_file(h.outputs.path() / "library.jsonl", h.entry("d/o.mp4", "owner") + "\n" + h.entry("d/k1.png", "k1") +
                                                       "\n" + h.entry("d/k2.mp4", "k2") + "\n" +
                                                       compact_json(no_owner) + "\n");
    // The owner sees every entry, newest first.
    EXPECT_EQ(h.files("owner"), (std::vector<std::string>{"d/n.mp4", "d/k2.mp4", "d/k1.png", "d/o.mp4"}));
    EXPECT_EQ(h.files("k1"), (std::vector<std::string>{"d/k1.png"}));
    // A key with no entries gets an empty list.
    EXPECT_EQ(h.files("k3"), (std::vector<std::string>{}));
}

TEST(Library, NoFileYetListsNothing) {
    LibraryHome h;
    // With no library.jsonl yet, the list is empty.
    EXPECT_EQ(read_library(h.home.path(), Viewer::owner()), Json::array());
}

TEST(Library, AFailedAppendIsLoggedAndLeavesNothing) {
    LibraryHome h;
    // A directory at the library path makes the append fail.
    fs::create_directories(h.outputs.path() / "library.jsonl");  // cannot be opened as a file, even by root
    append_library_entry(h.home.path(), Json::parse(h.entry("d/a.mp4", "owner")));
    // The failure is logged with the file that went unlisted, and nothing is read back afterwards.
    EXPECT_NE(h.log().find("library: d/a.mp4 not listed: "), std::string::npos) << h.log();
    EXPECT_EQ(read_library(h.home.path(), Viewer::owner()), Json::array());
}

}  // namespace
}  // namespace bc
