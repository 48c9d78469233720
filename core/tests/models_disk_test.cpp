// The disk side of the models: the space report, cleaning and removing,
// moving the models folder, the drive suggestions and their printed forms.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "cli/disk_commands.hpp"
#include "home/home.hpp"
#include "home/settings.hpp"
#include "models/catalog.hpp"
#include "models/choice.hpp"
#include "models/clean.hpp"
#include "models/folders.hpp"
#include "models/move.hpp"
#include "models/space.hpp"
#include "platform/drives.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Creates the parent folders and writes exactly `bytes` characters, so the file's length equals
// `bytes`.
void put(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, std::string(bytes, 'x'));
}

// An installed model whose manifest lists its files' sizes.
void install(const fs::path& models, const std::string& id, const std::map<std::string, std::size_t>& files) {
    // The manifest lists each file's path and size with a null sha256. Each file is written at
    // that size, so manifest and disk agree unless a test adds files later.
    Json listed = Json::array();
    for (const auto& [path, size] : files) {
        put(models / id / path, size);
        listed.push_back(Json{{"path", path}, {"size", size}, {"sha256", nullptr}});
    }
    write_file(models / id / "model.json", Json{{"id", id}, {"files", listed}, {"revision", "r"}}.dump());
}

class Disk : public ::testing::Test {
protected:
    // ScopedEnv sets BRINDLECAST_QUIET=1 for the fixture's lifetime.
    testing::ScopedEnv quiet{"BRINDLECAST_QUIET", "1"};
    TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path models = home / "models";
    // The outputs folder lies outside home. It is found only through the "outputs" setting written
    // in SetUp.
    fs::path outputs = dir.path() / "outputs";

    void SetUp() override {
        fs::create_directories(models);
        fs::create_directories(home / "uploads");
        fs::create_directories(home / "logs");
        Json settings = {{"outputs", outputs.string()}};
        // If the settings cannot be written, the test stops here.
        ASSERT_TRUE(testing::replace_settings(home, settings));
    }
    // The tests search this log for the "space: cleaned ..." lines.
    std::string log() const { return read_file(home / "logs" / "brindlecast.log"); }
};

// Worked sizes for t: 10 + 20 + the sparse file's 3,000,000,000 bytes of length. The link to big
// (5000 bytes), the link to a file, and the sub/loop link back to t add nothing. A symlink given
// directly, or a missing path, measures 0.
TEST_F(Disk, FolderSizeCountsLogicalBytesAndNoLinks) {
    put(dir.path() / "big" / "a", 5000);
    put(dir.path() / "t" / "f", 10);
    put(dir.path() / "t" / "sub" / "g", 20);
    fs::create_directory_symlink(dir.path() / "big", dir.path() / "t" / "link-to-big");
    fs::create_symlink(dir.path() / "big" / "a", dir.path() / "t" / "link-to-file");
    fs::create_directory_symlink(dir.path() / "t", dir.path() / "t" / "sub" / "loop");
    {
        std::ofstream sparse(dir.path() / "t" / "sparse", std::ios::binary);
    }
    // This sets the file's length without writing data. The size counted is the logical length,
    // not the disk blocks used.
    fs::resize_file(dir.path() / "t" / "sparse", 3'000'000'000);
    fs::path deep = dir.path() / "deep";
    // A 600-level deep tree must still be walked to its one 7-byte leaf.
    for (int i = 0; i < 600; ++i) deep /= "d";
    put(deep / "leaf", 7);

    EXPECT_EQ(folder_size(dir.path() / "t"), 10u + 20u + 3'000'000'000u);
    EXPECT_EQ(folder_size(dir.path() / "t" / "f"), 10u);
    EXPECT_EQ(folder_size(dir.path() / "t" / "link-to-big"), 0u);
    EXPECT_EQ(folder_size(dir.path() / "missing"), 0u);
    EXPECT_EQ(folder_size(dir.path() / "deep"), 7u);
}

TEST_F(Disk, SpaceReportMatchesTheTreesByHand) {
    install(models, "sam2.1-small", {{"w.pt", 100}, {"cfg/x.json", 5}});
    put(models / ".brindlecast-models", 34);
    put(models / ".big-lama.download" / "big-lama.pt.part", 400);
    put(models / "not-in-catalog" / "x", 999);  // not counted anywhere
    put(home / "runtime" / "venv" / "bin" / "python", 300);
    put(home / "runtime" / "pip-cache" / "w.whl", 200);
    put(home / "runtime" / "worker.py", 50);  // neither runtime nor cache
    put(home / "uploads" / "a.png", 60);
    put(dir.path() / "elsewhere" / "huge", 100'000);
    fs::create_directory_symlink(dir.path() / "elsewhere", home / "uploads" / "link");
    put(outputs / "2026-01-01" / "m.mp4", 70);

    // Worked report: partial = 34 (the marker) + 400 (the .download) = 434. runtime counts only
    // venv (300), cache only pip-cache (200); worker.py is in neither. Uploads gives 60, since the
    // link to 100,000 bytes is not followed. outputs is 70. Only catalogue models count, so
    // sam2.1-small gives 100 + 5 = 105.
    Json r = space_report(home);
    EXPECT_EQ(r["partial"], 434);
    EXPECT_EQ(r["runtime"], 300);
    EXPECT_EQ(r["cache"], 200);
    EXPECT_EQ(r["uploads"], 60);
    EXPECT_EQ(r["outputs"], 70);
    EXPECT_EQ(r["home"], home.string());
    EXPECT_TRUE(r["free"].is_number_unsigned());
    EXPECT_EQ(r["models"], Json::array({Json{{"active", true}, {"bytes", 105}, {"id", "sam2.1-small"},
                                             {"name", "SAM 2.1 small"}, {"role", "select"}}}));

    // A models folder on a drive that is not there.
    ASSERT_TRUE(testing::replace_settings(home, Json{{"modelsDir", (dir.path() / "unplugged").string()}}));
    Json gone = space_report(home);
    EXPECT_EQ(gone["partial"], 0);
    EXPECT_TRUE(gone["free"].is_null());
    EXPECT_EQ(gone["models"], Json::array());
}

TEST_F(Disk, CleaningEachKind) {
    struct Case {
        const char* kind;
        std::uint64_t freed;
        std::vector<fs::path> gone;
        std::vector<fs::path> kept;
    };
    // Each case rebuilds the tree because the previous clean removed part of it. The runtime is
    // wiped first so its contents start fresh each time.
    const auto arrange = [&] {
        fs::remove_all(home / "runtime");
        install(models, "sam2.1-small", {{"w.pt", 100}});
        install(models, "sam2.1-large", {{"w.pt", 300}});  // the active selection model
        put(models / ".brindlecast-models", 34);
        put(models / ".x.download" / "a.part", 66);
        put(home / "runtime" / "venv" / "lib", 300);
        put(home / "runtime" / "pip-cache" / "w", 200);
        put(home / "runtime" / "worker.py", 50);
        put(home / "uploads" / "a.png", 60);
    };
    // Expected frees: partial is 34 + 66 = 100. cache is 200. uploads is 60 and keeps the folder.
    // runtime is venv 300 + pip-cache 200 = 500 and keeps worker.py. unused removes only the model
    // that is not active, leaving sam2.1-large and the .x.download in place.
    const Case cases[] = {
        {"partial", 100, {models / ".brindlecast-models", models / ".x.download"}, {models / "sam2.1-small"}},
        {"cache", 200, {home / "runtime" / "pip-cache"}, {home / "runtime" / "venv", home / "runtime" / "worker.py"}},
        {"uploads", 60, {home / "uploads" / "a.png"}, {home / "uploads"}},
        {"runtime", 500, {home / "runtime" / "venv", home / "runtime" / "pip-cache"}, {home / "runtime" / "worker.py"}},
        {"unused", 0, {models / "sam2.1-small"}, {models / "sam2.1-large", models / ".x.download"}},
    };
    for (const Case& c : cases) {
        arrange();
        std::uint64_t expected = c.freed;
        if (std::string_view(c.kind) == "unused") {
            // With the 200-byte extra file, the disk size is 100 + 200 + manifest > 300. So a
            // freed amount taken from the 100-byte manifest total would fail the check.
            put(models / "sam2.1-small" / "extra", 200);  // the folder is measured on disk, not by its manifest
            expected = folder_size(models / "sam2.1-small");
            EXPECT_GT(expected, 300u);
        }
        auto freed = clean_space(home, c.kind);
        ASSERT_TRUE(freed) << c.kind;
        EXPECT_EQ(*freed, expected) << c.kind;
        if (std::string_view(c.kind) == "uploads") { EXPECT_TRUE(fs::is_empty(home / "uploads")); }
        for (const fs::path& p : c.gone) EXPECT_FALSE(fs::exists(p)) << c.kind << " " << p;
        for (const fs::path& p : c.kept) EXPECT_TRUE(fs::exists(p)) << c.kind << " " << p;
        // Each successful clean logs its kind and the freed size as human_size prints it.
        EXPECT_NE(log().find(fmt::format("space: cleaned {}, {} freed", c.kind, human_size(expected))),
                  std::string::npos)
            << c.kind;
    }
    const std::string before = log();
    // Kind names are matched exactly. Wrong case, empty and unknown kinds get the same error, and
    // nothing is logged for them.
    for (const char* kind : {"Partial", "", "everything"}) {
        auto r = clean_space(home, kind);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "clean: partial, cache, uploads, runtime or unused");
    }
    EXPECT_EQ(log(), before);
    // Before any set-up the cache is nothing, and still logged.
    fs::remove_all(home / "runtime");
    // Cleaning a cache that does not exist succeeds and frees 0, rather than failing.
    EXPECT_EQ(clean_space(home, "cache").value(), 0u);
}

// A copy that a stopped move left in the folder it was going to is a leftover too.
TEST_F(Disk, CleaningPartialFindsTheCopyOfAStoppedMove) {
    const fs::path target = dir.path() / "new";
    install(target, "big-lama", {{"w.pt", 10}});
    put(target / ".brindlecast-models", 5);
    put(target / ".sam2.1-small.moving" / "w.pt", 70);
    put(models / ".qwen3-vl-4b.moving" / "w.pt", 30);
    Json settings = load_settings(home);
    settings["modelsMoveTo"] = target.string();
    ASSERT_TRUE(testing::replace_settings(home, settings));

    // Worked: 70 (.sam2.1-small.moving in the target) + 30 (.qwen3-vl-4b.moving in the current
    // folder) = 100. The target's marker and its installed big-lama are not counted.
    EXPECT_EQ(space_report(home)["partial"], 100u);
    auto freed = clean_space(home, "partial");
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, 100u);
    EXPECT_FALSE(fs::exists(target / ".sam2.1-small.moving"));
    EXPECT_FALSE(fs::exists(models / ".qwen3-vl-4b.moving"));
    EXPECT_TRUE(fs::exists(target / ".brindlecast-models"));
    EXPECT_TRUE(fs::exists(target / "big-lama" / "model.json"));
}

TEST_F(Disk, RemovingBuiltInAndCustomModels) {
    install(models, "big-lama", {{"big-lama.pt", 10}});
    put(models / ".big-lama.download" / "x.part", 5);
    // Removing a built-in model also deletes its .download leftovers. A second removal still
    // succeeds, and the catalogue entry stays.
    ASSERT_TRUE(remove_model(home, "big-lama"));
    EXPECT_FALSE(fs::exists(models / "big-lama"));
    EXPECT_FALSE(fs::exists(models / ".big-lama.download"));
    EXPECT_TRUE(remove_model(home, "big-lama"));
    ASSERT_TRUE(find_catalog_entry(home, "big-lama"));

    auto unknown = remove_model(home, "nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "nope is not a brindlecast model");

    ASSERT_TRUE(add_custom_model(home, "acme/tiny-video", "video", ""));
    install(models, "my-tiny-video", {{"w", 1}});
    ASSERT_TRUE(testing::replace_settings(home, [&] {
        Json s = load_settings(home);
        s["active"] = Json{{"video", "my-tiny-video"}};
        return s;
    }()));
    // A custom model takes two removals: the first deletes its files, the second drops its entry.
    // Neither one changes the "active" setting that names it.
    ASSERT_TRUE(remove_model(home, "my-tiny-video"));  // "Remove": the files go, the entry stays
    EXPECT_FALSE(fs::exists(models / "my-tiny-video"));
    EXPECT_TRUE(find_catalog_entry(home, "my-tiny-video"));
    ASSERT_TRUE(remove_model(home, "my-tiny-video"));  // "Forget"
    EXPECT_FALSE(find_catalog_entry(home, "my-tiny-video"));
    EXPECT_EQ(load_settings(home)["active"]["video"], "my-tiny-video");  // never touched
}

// Each model's files are byte for byte in exactly one of the folders.
void expect_each_model_once(const std::map<std::string, std::map<std::string, std::string>>& expected,
                            const std::vector<fs::path>& places) {
    // For each expected id, counts the places holding its model.json. Any place without the
    // manifest must have no folder for that id at all, so a half copy fails. Exactly one place
    // must have it, with every file matching byte for byte.
    for (const auto& [id, files] : expected) {
        int found = 0;
        for (const fs::path& place : places) {
            if (!fs::exists(place / id / "model.json")) {
                EXPECT_FALSE(fs::exists(place / id)) << "a partial " << id << " in " << place;
                continue;
            }
            ++found;
            for (const auto& [path, bytes] : files) EXPECT_EQ(read_file(place / id / path), bytes) << id << path;
        }
        EXPECT_EQ(found, 1) << id;
    }
}

class Move : public Disk {
protected:
    // Maps each added model id to its files' contents, which expect_each_model_once checks
    // against.
    std::map<std::string, std::map<std::string, std::string>> expected;
    // One entry per progress callback: bytes done, bytes total, and the text passed with them.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> reports;

    void add(const fs::path& folder, const std::string& id, std::size_t size) {
        // w.bin is filled with a letter picked by how many models were added before ('a', then
        // 'b', ...), so a file landing in the wrong model is caught. sub/c.json checks nested
        // folders.
        std::map<std::string, std::string> files = {{"w.bin", std::string(size, static_cast<char>('a' + expected.size()))},
                                                    {"sub/c.json", "{}"}};
        for (const auto& [p, b] : files) {
            fs::create_directories((folder / id / p).parent_path());
            write_file(folder / id / p, b);
        }
        write_file(folder / id / "model.json", "{}");
        files["model.json"] = "{}";
        expected[id] = files;
    }
    // A folder on /dev/shm (another filesystem than the test's, when it is
    // one), removed with the fixture; empty when there is none.
    fs::path other_filesystem_target(std::string_view name) {
        std::error_code ec;
        const fs::path shm_root = "/dev/shm";
        // Gives up (empty path) when /dev/shm is absent or on the same drive as the test folder.
        // The pid in the name keeps runs apart, and the path is kept so the destructor removes it.
        if (!fs::is_directory(shm_root, ec) || same_drive(shm_root, dir.path())) return {};
        other_target = shm_root / fmt::format("{}-{}", name, ::getpid());
        return other_target;
    }
    fs::path other_target;
    ~Move() override {
        std::error_code ec;
        // The error_code keeps a failed clean-up from throwing out of the destructor.
        if (!other_target.empty()) fs::remove_all(other_target, ec);
    }

    Status move(const fs::path& target) {
        // Reports are cleared so each move's checks see only its own progress.
        reports.clear();
        return move_models_dir(home, target.string(), [this](std::uint64_t d, std::uint64_t t, std::string_view w) {
            reports.emplace_back(d, t, std::string(w));
        });
    }
};

TEST_F(Move, SameFilesystemRenamesAndNamesTheTarget) {
    add(models, "sam2.1-small", 1000);
    add(models, "big-lama", 3000);
    put(models / ".brindlecast-models", 10);
    put(models / ".x.download" / "p", 10);
    const fs::path target = dir.path() / "new place";
    ASSERT_TRUE(move(target));
    expect_each_model_once(expected, {models, target});
    EXPECT_TRUE(fs::exists(target / "big-lama" / "model.json"));
    // On the same filesystem the move writes a fresh marker in the target, leaves no leftovers in
    // the old folder, and keeps the default folder itself.
    EXPECT_EQ(read_file(target / ".brindlecast-models"), "brindlecast keeps its models here\n");
    EXPECT_FALSE(fs::exists(models / ".x.download"));
    EXPECT_FALSE(fs::exists(models / ".brindlecast-models"));
    EXPECT_TRUE(fs::exists(models));  // the default folder stays
    EXPECT_EQ(load_settings(home)["modelsDir"], target.string());
    EXPECT_EQ(models_dir(home), target);
    ASSERT_EQ(reports.size(), 2u);
    // The last report's bytes done equal its total.
    EXPECT_EQ(std::get<0>(reports.back()), std::get<1>(reports.back()));

    // And back to the default: the setting goes away; the emptied folder too.
    ASSERT_TRUE(move(models));
    expect_each_model_once(expected, {models, target});
    EXPECT_FALSE(load_settings(home).contains("modelsDir"));
    EXPECT_FALSE(fs::exists(target));
}

// The models would fit, but not with the gigabyte a move keeps spare: the
// refusal names that margin and what to do.
TEST_F(Move, ARefusalForSpaceNamesTheMarginKeptSpare) {
    const fs::path target = other_filesystem_target("bc-margin-test");
    if (target.empty()) GTEST_SKIP() << "no second filesystem to move to";
    const auto space = platform::volume_space(target.parent_path());
    ASSERT_TRUE(space);
    // Needs at least 600 MB free, so the model file's length below stays positive and above 100
    // MB.
    if (space->free < 600'000'000) GTEST_SKIP() << "too little room on " << target.parent_path();
    // A sparse file: its length counts, no disk is used.
    add(models, "sam2.1-small", 10);
    // Worked margin: the model's length is free minus 500,000,000. It would fit, but leaves about
    // 0.5 GB, less than the 1 GB a move keeps spare.
    fs::resize_file(models / "sam2.1-small" / "w.bin", space->free - 500'000'000);

    Status refused = move(target);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("a move keeps 1 GB spare beyond the models, so free some space there or choose "
                                   "another place"),
              std::string::npos)
        << refused.error();
    // A move refused for space leaves the models where they were.
    EXPECT_TRUE(fs::exists(models / "sam2.1-small" / "model.json"));
}

TEST_F(Move, AcrossFilesystemsCopiesWithProgressAndResumesAfterAFailure) {
    const fs::path target = other_filesystem_target("bc-move-test");
    if (target.empty()) GTEST_SKIP() << "no second filesystem to copy to";
    TempDir other_dir;  // placed in the system's temp folder; the target goes to /dev/shm

    // 9,000,000 bytes is more than 8 MiB (8,388,608), so this file is copied in at least two
    // pieces.
    add(models, "sam2.1-small", 9'000'000);  // more than one 8 MiB piece
    add(models, "big-lama", 3000);
    add(models, "qwen3-vl-4b", 5000);
    // A socket cannot be opened for copying: the copy of this model fails.
    const fs::path socket_path = models / "big-lama" / "sub" / "s";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts the path to sun_path's size. bind creates the socket file, and it stays after
    // close.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << socket_path;
    ::close(fd);

    auto failed = move(target);
    ASSERT_FALSE(failed);
    // The error names the file that failed. modelsDir stays unset, and no model is left half
    // copied in either place.
    EXPECT_TRUE(failed.error().starts_with(socket_path.string() + ": ")) << failed.error();
    EXPECT_FALSE(load_settings(home).contains("modelsDir"));
    expect_each_model_once(expected, {models, target});
    // The move that stopped is on record, and what it moved is still found.
    EXPECT_EQ(load_settings(home)["modelsMoveTo"], target.string());
    for (const auto& [id, files] : expected) EXPECT_TRUE(model_installed(home, id)) << id;
    // While the move is unfinished, lookups find each model in whichever folder holds it.
    // big-lama, which failed, is still in the old folder.
    const auto lama = model_for_job(home, "fill");
    ASSERT_TRUE(lama);
    EXPECT_EQ(lama->folder, models / "big-lama");
    const auto selection = model_for_job(home, "select");
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->folder.parent_path(), fs::exists(target / "sam2.1-small") ? target : models);
    // Another folder waits until this move is finished.
    auto elsewhere = move(dir.path() / "elsewhere");
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "a move to " + target.string() + " did not finish: move the models to " +
                                     target.string() + " again to finish it before choosing another folder");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

    fs::remove(socket_path);
    // After the socket is removed, moving to the same target finishes. No .moving folders are
    // left, modelsDir is set, and modelsMoveTo is cleared.
    ASSERT_TRUE(move(target));
    expect_each_model_once(expected, {models, target});
    for (const auto& [id, files] : expected) EXPECT_TRUE(fs::exists(target / id / "model.json")) << id;
    for (auto& e : fs::directory_iterator(target))
        EXPECT_FALSE(e.path().filename().string().ends_with(".moving")) << e.path();
    EXPECT_EQ(load_settings(home)["modelsDir"], target.string());
    EXPECT_FALSE(load_settings(home).contains("modelsMoveTo"));
    // Progress: steady pieces up to the total.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(std::get<0>(reports.back()), std::get<1>(reports.back()));
    // Bytes done never go down between reports.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(std::get<0>(reports[i - 1]), std::get<0>(reports[i]));
}

TEST_F(Move, RefusedTargets) {
    add(models, "big-lama", 10);
    put(dir.path() / "a-file", 3);
    put(dir.path() / "busy" / "notes.txt", 3);
    put(dir.path() / "earlier" / ".brindlecast-models", 3);
    put(dir.path() / "earlier" / ".sam.moving" / "x", 3);
    put(dir.path() / "earlier" / "sam2.1-small" / "model.json", 2);
    fs::create_directory_symlink(models, dir.path() / "alias");
    struct Case {
        std::string target;
        std::string error;  // empty: accepted
    };
    // An example in this system's own form.
    const std::string full = "give a full path, like " + platform::example_full_path("brindlecast-models");
    // On this system the example full path is absolute.
    EXPECT_TRUE(platform::example_full_path("brindlecast-models").starts_with("/")) << full;
    // Refused: empty or relative paths; the current folder, even through a symlink, "..", or a
    // trailing slash; anything inside it; a file; a folder with other files. Accepted: a new
    // folder, or one holding only a marker, a .moving folder and a model. Also refused: control
    // characters, the folders the program owns, and the home that holds them.
    const Case cases[] = {
        {"", full},
        {"models2", full},
        {"./models2", full},
        {models.string(), "the models are already there"},
        {(dir.path() / "alias").string(), "the models are already there"},
        {(dir.path() / "alias" / "..").string() + "/home/models/", "the models are already there"},
        {(models / "inner").string(), "choose a folder outside the one the models are in now"},
        {(dir.path() / "x" / ".." / "home" / "models" / "inner").string(),
         "choose a folder outside the one the models are in now"},
        {(dir.path() / "alias" / "inner").string(), "choose a folder outside the one the models are in now"},
        {(dir.path() / "a-file").string(), (dir.path() / "a-file").string() + " is a file"},
        {(dir.path() / "busy").string(),
         (dir.path() / "busy").string() +
             " has other files in it: choose an empty folder, or a new one (it is made for you)"},
        {(dir.path() / "earlier").string(), ""},
        {(dir.path() / "brand" / "new").string(), ""},
        // A NUL would cut the path short where the system reads it.
        {(dir.path() / "cut").string() + std::string("\0/x", 3), "the path has a control character in it"},
        {(dir.path() / "line\nbreak").string(), "the path has a control character in it"},
        // The program empties or replaces these folders; models in them would go with them.
        {(home / "uploads" / "m").string(),
         (home / "uploads" / "m").string() + " is inside " + (home / "uploads").string() +
             ", the uploaded pictures' folder, which cleaning empties: choose a folder outside it"},
        {(home / "runtime").string(),
         (home / "runtime").string() + " is inside " + (home / "runtime").string() +
             ", the Python runtime's folder, which cleaning and set-up replace: choose a folder outside it"},
        {(home / "logs" / "m").string(),
         (home / "logs" / "m").string() + " is inside " + (home / "logs").string() +
             ", the logs folder: choose a folder outside it"},
        {(home / "tools" / "m").string(),
         (home / "tools" / "m").string() + " is inside " + (home / "tools").string() +
             ", the tools folder: choose a folder outside it"},
        {(outputs / "m").string(),
         (outputs / "m").string() + " is inside " + outputs.string() +
             ", the outputs folder, where the results are kept: choose a folder outside it"},
        {home.string(), home.string() + " holds " + (home / "uploads").string() +
                            ", the uploaded pictures' folder, which cleaning empties: choose a folder of its own "
                            "for the models"},
    };
    // An accepted target is returned as the same path that was given.
    for (const Case& c : cases) {
        auto r = check_models_target(home, c.target);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.target << ": " << r.error();
            EXPECT_EQ(*r, fs::path(c.target));
        } else {
            ASSERT_FALSE(r) << c.target;
            EXPECT_EQ(r.error(), c.error) << c.target;
        }
    }
    // The check makes nothing: a refused move leaves no folder and no marker.
    EXPECT_FALSE(fs::exists(dir.path() / "brand"));
    EXPECT_FALSE(fs::exists(dir.path() / "cut"));
    EXPECT_FALSE(fs::exists(home / "uploads" / "m"));
    EXPECT_FALSE(fs::exists(models / "inner"));
    // The check moved nothing: every model is still only in the default folder.
    expect_each_model_once(expected, {models});
}

TEST_F(Move, AModelAlreadyInTheTargetIsNotCopiedAgain) {
    add(models, "big-lama", 10);
    const fs::path target = dir.path() / "t";
    fs::create_directories(target);
    fs::copy(models / "big-lama", target / "big-lama", fs::copy_options::recursive);
    ASSERT_TRUE(move(target));
    expect_each_model_once(expected, {models, target});
    // A model whose copy is already in the target is neither copied nor reported. It ends up in
    // one place only.
    EXPECT_TRUE(reports.empty());
}

TEST(DriveSuggestions, FromAMountTableFixture) {
    TempDir dir;
    const fs::path labels = dir.path() / "by-label", block = dir.path() / "block";
    fs::create_directories(labels);
    // Label names escape a space as \x20; the listing shows "MY STICK".
    fs::create_symlink("/dev/sdb1", labels / "MY\\x20STICK");
    fs::create_symlink("/dev/sda1", labels / "root");
    // A partition's flag is its disk's: sysfs links the partition inside the disk's folder.
    fs::create_directories(block / "sdb" / "sdb1");
    write_file(block / "sdb" / "removable", "1\n");
    fs::create_directory_symlink(block / "sdb" / "sdb1", block / "sdb1");
    fs::create_directories(block / "sda" / "sda1");
    write_file(block / "sda" / "removable", "0\n");
    fs::create_directory_symlink(block / "sda" / "sda1", block / "sda1");

    platform::DriveSources sources;
    // Only three drives should come out: /, the stick (its \040 read as a space), and the NFS
    // share. proc, sysfs and tmpfs are left out, as are the second mount of /dev/sda1, the two
    // read-only mounts, and /mnt/broken, whose space cannot be read.
    sources.mount_table =
        "/dev/sda1 / ext4 rw,relatime 0 0\n"
        "proc /proc proc rw,nosuid 0 0\n"
        "sysfs /sys sysfs rw 0 0\n"
        "tmpfs /run tmpfs rw,nosuid 0 0\n"
        "/dev/sdb1 /media/me/MY\\040STICK vfat rw,nosuid 0 0\n"
        "server:/export /mnt/share nfs4 rw,relatime 0 0\n"
        "/dev/sda1 /srv/bind ext4 rw 0 0\n"
        "/dev/sr0 /media/cd iso9660 ro 0 0\n"
        "/dev/sdc1 /mnt/broken ext4 rw 0 0\n"
        "/dev/sdd1 /mnt/readonly ext4 ro,relatime 0 0\n";
    sources.labels = labels;
    sources.block_devices = block;
    sources.space = [](const fs::path& p) -> std::optional<platform::VolumeSpace> {
        if (p == "/mnt/broken") return std::nullopt;
        // Fake space: free is the path length × 1000, total × 2000. So "/" gives 1000/2000,
        // "/media/me/MY STICK" (18 characters) gives 18000/36000, and "/mnt/share" gives
        // 10000/20000.
        return platform::VolumeSpace{p.string().size() * 1000, p.string().size() * 2000};
    };
    sources.user_home = "/home/me";

    // On the drive of the user's own folder the place is in that folder.
    const Json want = Json::array({
        Json{{"free", 1000}, {"kind", "fixed"}, {"label", "root"}, {"path", "/"},
             {"suggest", "/home/me/brindlecast-models"}, {"total", 2000}},
        Json{{"free", 18000}, {"kind", "removable"}, {"label", "MY STICK"}, {"path", "/media/me/MY STICK/"},
             {"suggest", "/media/me/MY STICK/brindlecast-models"}, {"total", 36000}},
        Json{{"free", 10000}, {"kind", "network"}, {"label", ""}, {"path", "/mnt/share/"},
             {"suggest", "/mnt/share/brindlecast-models"}, {"total", 20000}},
    });
    EXPECT_EQ(Json(models_folder_suggestions(sources)), want);

    // A user whose folder is on the stick; none known.
    sources.user_home = "/media/me/MY STICK/me";
    // When the home folder is on the stick, the stick's suggestion goes into it. The root drive
    // then falls back to /brindlecast-models, as it does when no home is known.
    auto on_stick = models_folder_suggestions(sources);
    EXPECT_EQ(on_stick[0]["suggest"], "/brindlecast-models");
    EXPECT_EQ(on_stick[1]["suggest"], "/media/me/MY STICK/me/brindlecast-models");
    sources.user_home.reset();
    EXPECT_EQ(models_folder_suggestions(sources)[0]["suggest"], "/brindlecast-models");
}

TEST(DriveSuggestions, ThisComputerListsItsRoot) {
    // On the real machine the first drive listed is the root.
    auto drives = models_folder_suggestions();
    ASSERT_FALSE(drives.empty());
    EXPECT_EQ(drives.front()["path"], "/");
}

TEST(Listings, ModelsAndSpaceAsPrinted) {
    const Json report = Json::array({
        Json{{"id", "wan2.2-ti2v-5b"}, {"role", "video"}, {"name", "Wan"}, {"bytes", 34'200'000'000}, {"installed", true},
             {"active", true}},
        Json{{"id", "my-a-very-long-model-id-indeed"}, {"role", "video"}, {"name", "Long"}, {"bytes", 0},
             {"installed", true}, {"active", false}},
        Json{{"id", "modèle"}, {"role", "image"}, {"name", "Mé"}, {"bytes", 1500}, {"installed", false}},
        Json{{"id", "odd"}, {"role", "sound"}, {"name", "never"}, {"bytes", 1}},
        "not an object",
    });
    // Roles print in a fixed order, empty ones included. The unknown role "sound" and the
    // non-object entry are skipped. Columns: id padded to 20 characters counted as characters
    // (hence modèle), status padded to 10, size right-aligned in 9, then the name. A longer id
    // just pushes the rest one space along. 1500 bytes prints as "2 kB".
    EXPECT_EQ(models_listing(report),
              "video:\n"
              "  wan2.2-ti2v-5b       in use       34.2 GB  Wan\n"
              "  my-a-very-long-model-id-indeed installed        0 B  Long\n"
              "image:\n"
              "  modèle" + std::string(14 + 1 + 10 + 1 + 5, ' ') + "2 kB  Mé\n"  // six characters, seven bytes
              "director:\n"
              "select:\n"
              "fill:\n");
    const Json space = {
        {"free", nullptr},
        {"models", Json::array({Json{{"id", "wan2.2-ti2v-5b"}, {"bytes", 34'200'000'000}, {"active", true}},
                                Json{{"id", "qwen3-vl-4b"}, {"bytes", 8'900'000'000}, {"active", false}}})},
        {"partial", 1000}, {"runtime", 0}, {"cache", "?"}, {"uploads", 60}, {"outputs", 7'000'000},
    };
    // A null free prints "unknown", and a non-number ("?" for cache) prints as 0 B. Sizes are
    // right-aligned in 11 columns, and the active model is marked "(in use)".
    EXPECT_EQ(space_listing(space),
              "free on this disk: unknown\n"
              "    34.2 GB  model wan2.2-ti2v-5b (in use)\n"
              "     8.9 GB  model qwen3-vl-4b\n"
              "       1 kB  unfinished downloads\n"
              "        0 B  Python runtime\n"
              "        0 B  Python download cache\n"
              "       60 B  pictures people started from\n"
              "       7 MB  your videos and pictures\n");
    // The current folder comes first, then one line per drive with its free space and label.
    EXPECT_EQ(drives_listing("/home/me/models", {Json{{"path", "/"}, {"free", 5'000'000'000}, {"label", "root"}}}),
              "/home/me/models\n"
              "  /                           5.0 GB free  root\n");
}

}  // namespace
}  // namespace bc
