// Masks kept apart from the job records: stored once by digest beside the
// uploads, named in the params, given back whole to the worker.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "home/home.hpp"
#include "jobs/job_masks.hpp"
#include "jobs/job_store.hpp"
#include "run_async.hpp"
#include "storage/masks.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_async;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Counts the entries in the uploads directory whose names pass is_mask_name. A home without that
// directory counts as zero.
std::size_t mask_files(const fs::path& home) {
    std::size_t n = 0;
    if (fs::exists(uploads_dir(home)))
        for (const auto& e : fs::directory_iterator(uploads_dir(home))) n += is_mask_name(e.path().filename().string());
    return n;
}

// A video params record with both mask fields set; an empty parent stands for no mask.
Json motion_params(const std::string& mask, const std::string& parent) {
    return {{"kind", "video"}, {"mode", "move"}, {"mask", mask}, {"parent_mask", parent}, {"frames", 24}};
}

TEST(JobMasks, StoredOnceAndGivenBackWhole) {
    TempDir home;
    const std::string mask = "data:image/png;base64,iVBORw0KGgo=";
    const std::string parent = "iVBORw0KGgoAAAANSUhEUg==";
    const Json move = motion_params(mask, parent);
    // The scene reuses the same two texts, swapped, so storing must give equal texts equal names
    // across both records.
    const Json scene = {{"kind", "video"},
                        {"mode", "scene"},
                        {"objects", {{{"mask", parent}, {"parent_mask", ""}, {"name", "cat"}}, {{"mask", mask}}}}};

    // One flag serves both calls. It must be true after the first pair, when files are written,
    // and false after the second, when nothing new is.
    bool changed = false;
    JobParams move_params = job_params_from_json(move), scene_params = job_params_from_json(scene);
    ASSERT_TRUE(store_job_masks(home.path(), move_params, &changed));
    ASSERT_TRUE(store_job_masks(home.path(), scene_params, &changed));
    EXPECT_TRUE(changed);
    const Json named = job_params_json(move_params), named_scene = job_params_json(scene_params);
    EXPECT_TRUE(is_mask_name(named["mask"].get<std::string>())) << named.dump();
    EXPECT_TRUE(is_mask_name(named["parent_mask"].get<std::string>()));
    EXPECT_EQ(named_scene["objects"][0]["mask"], named["parent_mask"]) << "the same mask, the same name";
    EXPECT_EQ(named_scene["objects"][1]["mask"], named["mask"]);
    EXPECT_EQ(named_scene["objects"][0]["parent_mask"], "") << "no mask stays no mask";
    EXPECT_EQ(named_scene["objects"][0]["name"], "cat");
    EXPECT_EQ(named["frames"], 24);
    // Four mask fields with two distinct non-empty texts leave two files. Each file holds its text
    // exactly as given, data: prefix included.
    EXPECT_EQ(mask_files(home.path()), 2u);
    EXPECT_EQ(read_file(uploads_dir(home.path()) / named["mask"].get<std::string>()), mask);

    // Stored again: names stay, nothing new is written.
    changed = false;
    ASSERT_TRUE(store_job_masks(home.path(), move_params, &changed));
    ASSERT_TRUE(store_job_masks(home.path(), scene_params, &changed));
    EXPECT_EQ(job_params_json(move_params), named);
    EXPECT_EQ(job_params_json(scene_params), named_scene);
    EXPECT_FALSE(changed);

    // Loading puts the stored texts back in place of the names, so both records compare equal to
    // the originals.
    ASSERT_TRUE(load_job_masks(home.path(), move_params));
    ASSERT_TRUE(load_job_masks(home.path(), scene_params));
    EXPECT_EQ(job_params_json(move_params), move);
    EXPECT_EQ(job_params_json(scene_params), scene);
}

TEST(JobMasks, InlineMasksPassAndAMissingFileFails) {
    TempDir home;
    const Json old = motion_params("bQ==", "");
    JobParams params = job_params_from_json(old);
    // A mask that is not a stored name is left as it is on load.
    ASSERT_TRUE(load_job_masks(home.path(), params));
    EXPECT_EQ(job_params_json(params), old);

    ASSERT_TRUE(store_job_masks(home.path(), params));
    // Deleting the stored file makes the next load fail with a message for the user.
    fs::remove(uploads_dir(home.path()) / job_params_json(params)["mask"].get<std::string>());
    Status gone = load_job_masks(home.path(), params);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "the selection of this job is gone");
}

TEST(MaskNames, OnlyTheFormStoringGives) {
    // Only 32 lowercase hex characters followed by .mask pass. Uppercase, one character short, a
    // path prefix, another extension and the empty string are all refused.
    for (const char* name : {"0123456789abcdef0123456789abcdef.mask"}) EXPECT_TRUE(is_mask_name(name)) << name;
    for (const char* name : {"0123456789ABCDEF0123456789abcdef.mask", "0123456789abcdef0123456789abcde.mask",
                             "../3456789abcdef0123456789abcdef.mask", "0123456789abcdef0123456789abcdef.png", ""})
        EXPECT_FALSE(is_mask_name(name)) << name;
    TempDir home;
    // read_mask gives nothing for a name outside that form, such as a relative path that climbs
    // upward.
    EXPECT_FALSE(read_mask(home.path(), "../../etc/passwd"));
}

TEST(JobStoreLoad, InlineMasksOfAnOlderBuildAreStoredApart) {
    ScopedEnv quiet("BRINDLECAST_QUIET", "1");
    TempDir home;
    const std::string big(200'000, 'A');
    Json jobs = Json::array();
    // Two records share one 200,000-byte mask, and the third has no params at all.
    jobs.push_back({{"id", "j0000000001"}, {"status", "done"}, {"params", motion_params(big, "bQ==")}});
    jobs.push_back({{"id", "j0000000002"}, {"status", "queued"}, {"params", motion_params(big, "")}});
    jobs.push_back({{"id", "j0000000003"}, {"status", "done"}});
    const std::string text = compact_json(jobs);
    write_file(home.path() / "jobs.json", text);

    // Loading moves inline masks into files straight away but leaves jobs.json untouched. The
    // names appear only in memory until the next save.
    auto store = load_job_store(home.path()).value();
    const Json loaded = store->snapshot();
    const std::string name = loaded[0]["params"]["mask"];
    EXPECT_TRUE(is_mask_name(name));
    // The same text in two records gets a single name.
    EXPECT_EQ(loaded[1]["params"]["mask"], name);
    EXPECT_EQ(read_file(uploads_dir(home.path()) / name), big);
    EXPECT_EQ(read_file(home.path() / "jobs.json"), text) << "written with the next save";

    // After flush, the file holds names instead of the large texts, so it fits under 1000 bytes
    // and parses back to the loaded snapshot.
    run_async(store->flush());
    const std::string saved = read_file(home.path() / "jobs.json");
    EXPECT_LT(saved.size(), 1000u);
    EXPECT_EQ(Json::parse(saved), loaded);
    // Loading the masks of the queued record gives back exactly the params it was first written
    // with.
    JobParams body = job_params_from_json(loaded[1]["params"]);
    ASSERT_TRUE(load_job_masks(home.path(), body));
    EXPECT_EQ(job_params_json(body), jobs[1]["params"]);
}

TEST(JobsFile, AHundredJobsWithMegabyteMasksStaySmall) {
    ScopedEnv quiet("BRINDLECAST_QUIET", "1");
    TempDir home;
    JobStore store(home.path());
    for (int i = 0; i < 100; ++i) {
        // Each mask its own megabyte of text.
        std::string mask(1'000'000, 'A');
        // Writing the index over the first 16 characters makes each mask distinct, so 100 files
        // are stored rather than one.
        mask.replace(0, 16, fmt::format("{:016}", i));
        JobParams params = job_params_from_json(motion_params(mask, mask));
        ASSERT_TRUE(store_job_masks(home.path(), params));
        run_async(store.add(new_job_record("owner", params)));
    }
    EXPECT_EQ(mask_files(home.path()), 100u);
    // With two mask fields per job, the masks hold about 200 MB of text in all. Since only names
    // go into jobs.json, the file stays under 100 kB.
    EXPECT_LT(fs::file_size(home.path() / "jobs.json"), 100'000u);
}

}  // namespace
}  // namespace bc
