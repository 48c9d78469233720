// install_model against the stand-in mirror and hub over TLS on loopback:
// the allow-list, the https rule and the redirect rule run unchanged.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <set>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "models/catalog.hpp"
#include "models/choice.hpp"
#include "models/install.hpp"
#include "stand_in_models.hpp"
#include "stand_in_worker.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::ModelFile;
using testing::read_file;
using testing::StandInModels;
using testing::TempDir;
using testing::varied_bytes;
using testing::write_file;

// A 40-hex-digit commit the hub answers with. Later requests must be pinned to it, and the log
// shows its first 12 characters.
constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kRepo = "acme/tiny-video";
// The id add_custom_model derives for kRepo, following the same rule as the add-model command.
constexpr const char* kCustomId = "my-tiny-video";

// One call of the progress callback: bytes done, bytes in total, and a label of the form "id:
// what".
struct Report {
    std::uint64_t done, total;
    std::string what;
};

class Install : public ::testing::Test {
protected:
    // Both variables hold for the whole test. BRINDLECAST_SOURCE starts from nullptr, and
    // TheSourceVariableMustBeExact layers its own values on top.
    testing::ScopedEnv quiet{"BRINDLECAST_QUIET", "1"};
    testing::ScopedEnv source{"BRINDLECAST_SOURCE", nullptr};
    TempDir home_dir;
    // home and models are built from home_dir during construction, so they must stay declared
    // after it.
    fs::path home = home_dir.path();
    fs::path models = home / "models";
    StandInModels stand;
    // The fixture's own ModelSources, so a test can point the mirror elsewhere, shorten
    // stall_timeout or replace free_space without touching stand.
    ModelSources sources = stand.sources();
    std::vector<Report> reports;

    // The selection model's one wanted file at the mirror, beside files it does not want.
    const ModelFile sam{"sam2.1_hiera_small.pt", varied_bytes(300'000, 7)};

    // MissingModelsFolder shows that install refuses a models folder that is not there, and log()
    // reads logs/brindlecast.log, so both are made before each test.
    void SetUp() override {
        fs::create_directories(models);
        fs::create_directories(home / "logs");
    }

    // Clears reports first so each call's progress is seen alone. The callback records every
    // (done, total, label) triple in order.
    Result<Json> install(std::string_view id, bool repair = false) {
        reports.clear();
        return install_model(
            home, id, repair,
            [this](std::uint64_t d, std::uint64_t t, std::string_view w) { reports.push_back({d, t, std::string(w)}); },
            sources);
    }

    // Publishes revision r1 with the wanted file plus a README and another .pt file, which the
    // install must leave behind.
    void publish_sam() {
        stand.mirror("sam2.1-small", "facebook/sam2.1-hiera-small", "r1",
                     {sam, {"README.md", "read me"}, {"configs/other.pt", "x"}});
    }
    // An ASSERT in a void helper only returns from the helper, so later steps in the test fail on
    // their own if the model was not added.
    void add_custom() { ASSERT_TRUE(add_custom_model(home, kRepo, "video", "")); }
    std::string log() const { return read_file(home / "logs" / "brindlecast.log"); }
    // Lists files only, relative to dir, with forward slashes and sorted, so comparisons depend
    // neither on iteration order nor on the platform separator.
    std::vector<std::string> files_under(const fs::path& dir) const {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (!e.is_directory()) out.push_back(e.path().lexically_relative(dir).generic_string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Counts logged requests whose path starts with the prefix, to prove which endpoints a run
    // used or avoided.
    std::size_t requests_to(std::string_view path_start) const {
        std::size_t n = 0;
        for (const Json& r : stand.requests())
            if (r["path"].get<std::string>().starts_with(path_start)) ++n;
        return n;
    }
};

TEST_F(Install, FromTheMirrorKeepsTheWantedFileAndWritesTheManifest) {
    publish_sam();
    auto r = install("sam2.1-small");
    ASSERT_TRUE(r) << r.error();
    const fs::path folder = models / "sam2.1-small";
    EXPECT_EQ(files_under(folder), (std::vector<std::string>{"model.json", sam.path}));
    EXPECT_EQ(read_file(folder / sam.path), sam.bytes);
    // Files are staged in models/.<id>.download, which is gone after a finished install.
    EXPECT_FALSE(fs::exists(models / ".sam2.1-small.download"));
    Json manifest = parse_json(read_file(folder / "model.json")).value();
    EXPECT_EQ(manifest["id"], "sam2.1-small");
    EXPECT_EQ(manifest["repo"], "facebook/sam2.1-hiera-small");
    EXPECT_EQ(manifest["revision"], "r1");
    EXPECT_TRUE(manifest["installedAt"].is_string());
    EXPECT_EQ(manifest["files"], Json::array({Json{{"path", sam.path}, {"size", sam.bytes.size()},
                                                    {"sha256", testing::sha256_hex(sam.bytes)}}}));
    // The returned Json is the manifest itself, and the file holds its pretty_json text.
    EXPECT_EQ(*r, manifest);
    EXPECT_EQ(read_file(folder / "model.json"), pretty_json(manifest));
    ASSERT_FALSE(reports.empty());
    // The last report says "done" with done equal to total, both the file's size; the first names
    // the file being fetched.
    EXPECT_EQ(reports.back().done, sam.bytes.size());
    EXPECT_EQ(reports.back().total, sam.bytes.size());
    EXPECT_EQ(reports.back().what, "sam2.1-small: done");
    EXPECT_EQ(reports.front().what, "sam2.1-small: sam2.1_hiera_small.pt");
    EXPECT_NE(log().find(fmt::format("installing sam2.1-small: 1 files, {} from {} @ r1",
                                     human_size(sam.bytes.size()), sources.mirror)),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("installed sam2.1-small"), std::string::npos);

    // Installed already: nothing asked, nothing reported.
    const std::size_t before = stand.requests().size();
    auto again = install("sam2.1-small");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (Json{{"already", true}}));
    EXPECT_EQ(stand.requests().size(), before);
    EXPECT_TRUE(reports.empty());
}

TEST_F(Install, FromTheHubInThreePagesWithTheDefaultFilter) {
    add_custom();
    // The default filter drops README.md, the top-level .gitattributes, Images/Cover.PNG and
    // Assets/x.bin. It keeps sub/.gitattributes, so that name is dropped only at the top level.
    const std::vector<std::vector<ModelFile>> pages = {
        {{"model_index.json", "{}"}, {"README.md", "r"}, {".gitattributes", "g"}},
        {{"unet/diffusion model.safetensors", varied_bytes(70'000, 3)}, {"Images/Cover.PNG", "p"}},
        {{"sub/.gitattributes", "kept"}, {"Assets/x.bin", "a"}, {"vae/config.json", "{\"v\": 1}"}},
    };
    stand.hub(kRepo, Json{{"sha", kSha}, {"gated", false}}, pages);
    auto r = install(kCustomId);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(files_under(models / kCustomId),
              (std::vector<std::string>{"model.json", "model_index.json", "sub/.gitattributes",
                                        "unet/diffusion model.safetensors", "vae/config.json"}));
    EXPECT_EQ(read_file(models / kCustomId / "unet/diffusion model.safetensors"), pages[1][0].bytes);
    Json manifest = parse_json(read_file(models / kCustomId / "model.json")).value();
    EXPECT_EQ(manifest["revision"], kSha);
    std::vector<std::string> order;
    for (const Json& f : manifest["files"]) order.push_back(f["path"]);
    EXPECT_EQ(order, (std::vector<std::string>{"model_index.json", "unet/diffusion model.safetensors",
                                               "sub/.gitattributes", "vae/config.json"}));
    // One tree request per page, each at the pinned commit rather than a branch name.
    EXPECT_EQ(requests_to(fmt::format("/api/models/{}/tree/{}", kRepo, kSha)), 3u);
    // The space in the name went out percent-encoded.
    EXPECT_EQ(requests_to(fmt::format("/{}/resolve/{}/unet/diffusion%20model.safetensors", kRepo, kSha)), 1u);
    EXPECT_NE(log().find(fmt::format("from {} @ {}", kRepo, std::string(kSha).substr(0, 12))), std::string::npos);
}

TEST_F(Install, CutDownloadResumesWithARangeOnTheNextRun) {
    publish_sam();
    const std::string path = "/models/sam2.1-small/r1/" + sam.path;
    // Cutting after 100,000 bytes fails the first run and leaves a .part file of exactly that
    // length. The second run asks only for the rest, with Range bytes=100000-.
    stand.fault(path, Json{{"cut", 100'000}});
    auto first = install("sam2.1-small");
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().ends_with("(start again to resume)")) << first.error();
    const fs::path staging = models / ".sam2.1-small.download";
    EXPECT_EQ(fs::file_size(staging / (sam.path + ".part")), 100'000u);
    EXPECT_FALSE(model_installed(home, "sam2.1-small"));

    auto second = install("sam2.1-small");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_file(models / "sam2.1-small" / sam.path), sam.bytes);
    EXPECT_EQ(stand.requests().back()["range"], "bytes=100000-");
}

TEST_F(Install, WrongDigestDeletesThePartFile) {
    publish_sam();
    Json listing = parse_json(read_file(stand.site() / "models/sam2.1-small/latest.json")).value();
    // Replaces the published sha256 with 64 'a' characters, so the download arrives whole but
    // cannot match.
    listing["files"][0]["sha256"] = std::string(64, 'a');
    write_file(stand.site() / "models/sam2.1-small/latest.json", listing.dump());
    auto r = install("sam2.1-small");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("does not match"), std::string::npos) << r.error();
    const fs::path staging = models / ".sam2.1-small.download";
    EXPECT_FALSE(fs::exists(staging / (sam.path + ".part")));
    EXPECT_FALSE(fs::exists(staging / sam.path));
    EXPECT_FALSE(model_installed(home, "sam2.1-small"));
}

TEST_F(Install, StallsEndAsFailuresWithinTheAbortTime) {
    add_custom();
    stand.hub(kRepo, Json{{"sha", kSha}}, {{{"weights.bin", varied_bytes(50'000)}}});
    // Each of the three hub requests stalls in turn. With a 2 s stall timeout, every run must fail
    // well under the 15 s bound.
    sources.test.stall_timeout = std::chrono::seconds(2);
    const std::string paths[] = {
        fmt::format("/api/models/{}/revision/main", kRepo),
        fmt::format("/api/models/{}/tree/{}", kRepo, kSha),
        fmt::format("/{}/resolve/{}/weights.bin", kRepo, kSha),
    };
    for (const std::string& path : paths) {
        // Only one path stalls per run, so each failure comes from that request.
        stand.clear_faults();
        stand.fault(path, Json{{"stall", 0}});
        const auto t0 = std::chrono::steady_clock::now();
        auto r = install(kCustomId);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(r) << path;
        EXPECT_LT(took, std::chrono::seconds(15)) << path;
        EXPECT_FALSE(model_installed(home, kCustomId));
    }
}

TEST_F(Install, RepairRehashesRedownloadsTheDamagedAndRemovesStrays) {
    add_custom();
    const ModelFile a{"a.bin", varied_bytes(40'000, 11)}, b{"nested/b.bin", varied_bytes(30'000, 12)};
    stand.hub(kRepo, Json{{"sha", kSha}}, {{a, b, {"config.json", "{}"}}});
    // config.json has no checksum: accepted by its length.
    Json tree = {{"pages", Json::array({Json::array({StandInModels::hub_entry(a), StandInModels::hub_entry(b),
                                                     Json{{"type", "file"}, {"path", "config.json"}, {"size", 2}}})})}};
    stand.hub_tree(kRepo, kSha, tree);
    ASSERT_TRUE(install(kCustomId));
    const fs::path folder = models / kCustomId;
    const std::string first_at = parse_json(read_file(folder / "model.json")).value()["installedAt"];

    std::string damaged = b.bytes;
    // Flipping one bit at byte 100 keeps the length, so only the hash can notice.
    damaged[100] ^= 1;
    write_file(folder / b.path, damaged);
    // Stray files, one nested two folders down, that repair must delete along with their folders.
    write_file(folder / "old-revision.bin", "stray");
    fs::create_directories(folder / "old" / "deep");
    write_file(folder / "old" / "deep" / "x", "stray");
    const std::size_t before = stand.requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later second for installedAt

    auto r = install(kCustomId, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(files_under(folder), (std::vector<std::string>{"a.bin", "config.json", "model.json", b.path}));
    EXPECT_EQ(read_file(folder / b.path), b.bytes);
    EXPECT_FALSE(fs::exists(folder / "old"));
    EXPECT_NE(parse_json(read_file(folder / "model.json")).value()["installedAt"], first_at);
    std::vector<std::string> checks;
    for (const Report& rep : reports)
        if (rep.what.find(": checking ") != std::string::npos) checks.push_back(rep.what);
    // Only files with a checksum are rehashed: config.json gets no "checking" report, though the
    // log counts 3 files.
    EXPECT_EQ(checks, (std::vector<std::string>{fmt::format("{}: checking a.bin", kCustomId),
                                                fmt::format("{}: checking {}", kCustomId, b.path)}));
    EXPECT_NE(log().find(fmt::format("repair {}: {} was damaged; downloading it again", kCustomId, b.path)),
              std::string::npos);
    EXPECT_NE(log().find(fmt::format("repairing {}: 3 files", kCustomId)), std::string::npos);
    // Only the damaged file came again.
    std::vector<std::string> fetched;
    auto seen = stand.requests();
    // Looks only at requests made by the repair, from before onwards.
    for (std::size_t i = before; i < seen.size(); ++i)
        if (seen[i]["path"].get<std::string>().find("/resolve/") != std::string::npos) fetched.push_back(seen[i]["path"]);
    EXPECT_EQ(fetched, (std::vector<std::string>{fmt::format("/{}/resolve/{}/{}", kRepo, kSha, b.path)}));
}

TEST_F(Install, ListingRefusalsLeaveTheDiskAlone) {
    add_custom();
    const std::string hub_host = "huggingface.co";
    const std::string gated_text = fmt::format(
        "{} asks you to accept its terms on {} before downloading; brindlecast only downloads open models", kRepo,
        hub_host);
    Json endless_page = Json::array({Json{{"type", "file"}, {"path", "w.bin"}, {"size", 1}}});
    Json hundred = Json::array();
    // hundred is 100 copies of a one-file page. The endless row expects a next page still named
    // after the hundredth, ending in "did not end".
    for (int i = 0; i < 100; ++i) hundred.push_back(endless_page);
    struct Case {
        const char* name;
        Json revision;
        Json tree;  // null: the stand-in's pages as published
        std::string error;
    };
    // Gating refuses whether the flag is true or a text. A missing sha, a list of only unwanted
    // files, and a next link to a host outside the allow-list each refuse with their own message.
    const Case cases[] = {
        {"gated", Json{{"sha", kSha}, {"gated", true}}, nullptr, gated_text},
        {"gated by a text", Json{{"sha", kSha}, {"gated", "manual"}}, nullptr, gated_text},
        {"no commit", Json{{"gated", false}}, nullptr, "Hugging Face did not say which commit is current"},
        {"100th page names another", Json{{"sha", kSha}}, Json{{"endless", endless_page}},
         "the file list of the repository did not end"},
        {"nothing needed", Json{{"sha", kSha}}, Json{{"pages", Json::array({Json::array({Json{{"type", "file"}, {"path", "README.md"}, {"size", 1}}})})}},
         fmt::format("{} at {} has none of the files brindlecast needs", kRepo, kSha)},
        {"next page off the list", Json{{"sha", kSha}},
         Json{{"pages", Json::array({endless_page, endless_page})}, {"next_host", "example.org"}},
         fmt::format("https://example.org/api/models/{}/tree/{}?recursive=true&expand=false&cursor=1: not a host "
                     "brindlecast downloads from",
                     kRepo, kSha)},
    };
    for (const Case& c : cases) {
        // Each row republishes the repo with no pages and, when given, its own tree, so no row
        // sees the last one's setup.
        stand.hub(kRepo, c.revision, {});
        if (!c.tree.is_null()) stand.hub_tree(kRepo, kSha, c.tree);
        auto r = install(kCustomId);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // Every listing refusal comes before anything is written, so models stays empty.
        EXPECT_TRUE(fs::is_empty(models)) << c.name;
    }
    // A list that ends on page 100 is whole.
    fs::create_directories(stand.site() / kRepo / "resolve" / kSha);
    write_file(stand.site() / kRepo / "resolve" / kSha / "w.bin", "w");
    stand.hub_tree(kRepo, kSha, Json{{"pages", hundred}});
    auto whole = install(kCustomId);
    EXPECT_TRUE(whole) << whole.error();
}

TEST_F(Install, MirrorAndCatalogRefusals) {
    publish_sam();
    Json other = parse_json(read_file(stand.site() / "models/sam2.1-small/latest.json")).value();
    other["repo"] = "someone/else";
    // A 404 and a listing for another repo give this same message naming the mirror.
    const std::string unavailable =
        fmt::format("SAM 2.1 small is not available from {} right now; try again later", sources.mirror);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string id;
        std::string error;
    };
    const Case cases[] = {
        {"unknown id", [] {}, "nope", "nope is not a brindlecast model (`brindlecast models` lists them)"},
        {"mirror says 404", [&] { stand.fault("/models/sam2.1-small/latest.json", Json{{"status", 404}}); },
         "sam2.1-small", unavailable},
        {"mirror lists another repo",
         [&] {
             // Rows run in order against one server, so the 404 from the row before is cleared
             // first.
             stand.clear_faults();
             write_file(stand.site() / "models/sam2.1-small/latest.json", other.dump());
         },
         "sam2.1-small", unavailable},
        // Not the mirror's fault: the connection is named.
        {"mirror not reached",
         [&] { sources.mirror = fmt::format("https://files.brindlecast.app:{}", testing::free_port()); },
         "sam2.1-small", "cannot reach files.brindlecast.app: no internet connection or a proxy in the way? ("},
    };
    for (const Case& c : cases) {
        c.arrange();
        auto r = install(c.id);
        ASSERT_FALSE(r) << c.name;
        // A trailing "(" marks a message followed by detail from the system, so only its start is
        // compared.
        if (c.error.ends_with("(")) {
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        } else {
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
        EXPECT_TRUE(fs::is_empty(models)) << c.name;
    }
    // No fallback to the hub.
    EXPECT_EQ(requests_to("/api/models"), 0u);
}

TEST_F(Install, TheSourceVariableMustBeExact) {
    publish_sam();
    // Only the exact lowercase value switches to the hub. Different case, a leading space, or
    // "mirror" all install from the mirror.
    for (const char* value : {"HuggingFace", " huggingface", "mirror"}) {
        testing::ScopedEnv v("BRINDLECAST_SOURCE", value);
        // Removing the folder makes each run install again instead of answering already.
        fs::remove_all(models / "sam2.1-small");
        auto r = install("sam2.1-small");
        EXPECT_TRUE(r) << value << ": " << (r ? "" : r.error());
    }
    EXPECT_EQ(requests_to("/api/models"), 0u);
    testing::ScopedEnv hub("BRINDLECAST_SOURCE", "huggingface");
    fs::remove_all(models / "sam2.1-small");
    auto r = install("sam2.1-small");
    // The hub has nothing published for this repo, so the install fails; the one revision request
    // proves the hub was asked.
    EXPECT_FALSE(r);
    EXPECT_EQ(requests_to("/api/models/facebook/sam2.1-hiera-small/revision/main"), 1u);
}

TEST_F(Install, UnsafeNamesStopTheInstallKeepingFinishedFiles) {
    add_custom();
    const ModelFile good{"good.bin", "good"};
    // Names that climb out, are absolute, use a backslash, are empty, end in a slash, or hold an
    // empty or "." segment. x..y.bin is refused too, so two dots anywhere in a name stop the
    // install.
    for (const char* bad : {"../escape.bin", "/etc/passwd", "a\\b.bin", "", "dir/", "a//b.bin", "a/./b.bin",
                            "x..y.bin"}) {
        // Clears staging, so only this run's files are compared.
        fs::remove_all(models / ".my-tiny-video.download");
        Json tree = {{"pages", Json::array({Json::array({StandInModels::hub_entry(good),
                                                         Json{{"type", "file"}, {"path", bad}, {"size", 1}}})})}};
        stand.hub(kRepo, Json{{"sha", kSha}}, {{good}});
        stand.hub_tree(kRepo, kSha, tree);
        auto r = install(kCustomId);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), fmt::format("unsafe file name in {}: {}", kRepo, bad));
        // good.bin, listed first, stays finished in staging; the refusal stops the install without
        // deleting it.
        EXPECT_EQ(files_under(models), (std::vector<std::string>{".my-tiny-video.download/good.bin"})) << bad;
    }
    EXPECT_FALSE(fs::exists(home.parent_path() / "escape.bin"));
}

TEST_F(Install, SpaceCheckAtTheThresholdAndOneByteUnder) {
    publish_sam();
    const std::uint64_t need = sam.bytes.size();
    // The needed bytes plus 5% plus 1,000,000,000 spare. For 300,000 bytes: 300,000 + 15,000 +
    // 1,000,000,000 = 1,000,315,000.
    const std::uint64_t threshold = need + need / 20 + 1'000'000'000;
    std::vector<fs::path> asked;
    for (std::uint64_t free : {threshold - 1, threshold}) {
        // free is captured by value because the loop variable changes; asked records each path the
        // check queried.
        sources.free_space = [&, free](const fs::path& p) {
            asked.push_back(p);
            return std::optional<std::uint64_t>(free);
        };
        auto r = install("sam2.1-small");
        if (free < threshold) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), fmt::format("SAM 2.1 small needs {} more and the disk has {} free (Models → Space)",
                                             human_size(need), human_size(free)));
            EXPECT_TRUE(fs::is_empty(models));
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
    // Each run asked once, about the models folder itself.
    EXPECT_EQ(asked, (std::vector<fs::path>{models, models}));
}

TEST_F(Install, FilesAlreadyStagedCountAsPresent) {
    publish_sam();
    const fs::path staging = models / ".sam2.1-small.download";
    fs::create_directories(staging);
    write_file(staging / sam.path, sam.bytes);  // whole: trusted outside a repair
    // 1,000,000,000 free is exactly the spare margin. With the staged file counted as present,
    // nothing more is needed, so the threshold is 0 + 0 + 1,000,000,000 and the check passes.
    sources.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1'000'000'000); };
    auto r = install("sam2.1-small");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(requests_to("/models/sam2.1-small/r1/"), 0u);
}

TEST_F(Install, MissingModelsFolder) {
    publish_sam();
    Json settings = load_settings(home);
    // A modelsDir that does not exist, as with an unplugged drive.
    settings["modelsDir"] = (home / "unplugged").string();
    ASSERT_TRUE(testing::replace_settings(home, settings));
    auto r = install("sam2.1-small");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("the models folder {} is not there: plug in its drive, or choose another place "
                                     "(Models → Where the models are)",
                                     (home / "unplugged").string()));
    // The refusal must not create the folder.
    EXPECT_FALSE(fs::exists(home / "unplugged"));
}

TEST(NextPage, LinkHeaderRule) {
    struct Case {
        std::string link;
        std::optional<std::string> next;
    };
    // Only a bracketed address with rel="next" counts, and a tab after the semicolon is accepted.
    // Another rel, no brackets, an unclosed bracket, a non-ASCII byte or an empty header give no
    // address.
    const Case cases[] = {
        {"<https://h/a?cursor=2>; rel=\"next\"", "https://h/a?cursor=2"},
        {"<https://h/first>; rel=\"first\", <https://h/n>; rel=\"next\"", "https://h/n"},
        {"<https://h/first>; rel=\"first\"", std::nullopt},
        {"rel=\"next\"", std::nullopt},
        {"<https://h/n; rel=\"next\"", std::nullopt},
        {"<https://h/n>;\trel=\"next\"", "https://h/n"},
        {"<https://h/\xc3\xa9>; rel=\"next\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(next_page_address(c.link), c.next) << c.link;
}

TEST(EncodePath, EachPartIsEncoded) {
    // Each segment is encoded, but the slashes between segments stay.
    EXPECT_EQ(encode_path("unet/diffusion model.safetensors"), "unet/diffusion%20model.safetensors");
    // ?, # and % are encoded too, so a name cannot add a query, a fragment or a false escape.
    EXPECT_EQ(encode_path("a?b#c%d"), "a%3Fb%23c%25d");
    // Non-ASCII bytes come out as one %XX per byte, in upper-case hex.
    EXPECT_EQ(encode_path("\xc3\xa9.bin"), "%C3%A9.bin");
}

}  // namespace
}  // namespace bc
