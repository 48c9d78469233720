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

std::size_t mask_files(const fs::path& home) {
    std::size_t n = 0;
    if (fs::exists(uploads_dir(home)))
        for (const auto& e : fs::directory_iterator(uploads_dir(home))) n += is_mask_name(e.path().filename().string());
    return n;
}

Json motion_params(const std::string& mask, const std::string& parent) {
    return {{"kind", "video"}, {"mode", "move"}, {"mask", mask}, {"parent_mask", parent}, {"frames", 24}};
}

TEST(JobMasks, StoredOnceAndGivenBackWhole) {
    TempDir home;
    const std::string mask = "data:image/png;base64,iVBORw0KGgo=";
    const std::string parent = "iVBORw0KGgoAAAANSUhEUg==";
    Json params = motion_params(mask, parent);
    params["objects"] = Json::array({{{"mask", parent}, {"parent_mask", ""}, {"name", "cat"}}, "odd"});

    bool changed = false;
    Result<Json> stored = store_job_masks(home.path(), params, &changed);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(changed);
    const Json& named = *stored;
    EXPECT_TRUE(is_mask_name(named["mask"].get<std::string>())) << named.dump();
    EXPECT_TRUE(is_mask_name(named["parent_mask"].get<std::string>()));
    EXPECT_EQ(named["objects"][0]["mask"], named["parent_mask"]) << "the same mask, the same name";
    EXPECT_EQ(named["objects"][0]["parent_mask"], "") << "no mask stays no mask";
    EXPECT_EQ(named["objects"][1], "odd");
    EXPECT_EQ(named["frames"], 24);
    EXPECT_EQ(mask_files(home.path()), 2u);
    EXPECT_EQ(read_file(uploads_dir(home.path()) / named["mask"].get<std::string>()), mask);

    // Stored again: names stay, nothing new is written.
    changed = false;
    Result<Json> again = store_job_masks(home.path(), named, &changed);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, named);
    EXPECT_FALSE(changed);

    Result<Json> loaded = load_job_masks(home.path(), named);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, params);
}

TEST(JobMasks, InlineMasksPassAndAMissingFileFails) {
    TempDir home;
    const Json old = motion_params("bQ==", "");
    Result<Json> loaded = load_job_masks(home.path(), old);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, old);

    Result<Json> named = store_job_masks(home.path(), old);
    ASSERT_TRUE(named);
    fs::remove(uploads_dir(home.path()) / (*named)["mask"].get<std::string>());
    Result<Json> gone = load_job_masks(home.path(), *named);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "the selection of this job is gone");
}

TEST(MaskNames, OnlyTheFormStoringGives) {
    for (const char* name : {"0123456789abcdef0123456789abcdef.mask"}) EXPECT_TRUE(is_mask_name(name)) << name;
    for (const char* name : {"0123456789ABCDEF0123456789abcdef.mask", "0123456789abcdef0123456789abcde.mask",
                             "../3456789abcdef0123456789abcdef.mask", "0123456789abcdef0123456789abcdef.png", ""})
        EXPECT_FALSE(is_mask_name(name)) << name;
    TempDir home;
    EXPECT_FALSE(read_mask(home.path(), "../../etc/passwd"));
}

TEST(JobStoreLoad, InlineMasksOfAnOlderBuildAreStoredApart) {
    ScopedEnv quiet("BRINDLECAST_QUIET", "1");
    TempDir home;
    const std::string big(200'000, 'A');
    Json jobs = Json::array();
    jobs.push_back({{"id", "j0000000001"}, {"status", "done"}, {"params", motion_params(big, "bQ==")}});
    jobs.push_back({{"id", "j0000000002"}, {"status", "queued"}, {"params", motion_params(big, "")}});
    jobs.push_back({{"id", "j0000000003"}, {"status", "done"}});
    const std::string text = compact_json(jobs);
    write_file(home.path() / "jobs.json", text);

    auto store = load_job_store(home.path()).value();
    const Json loaded = store->snapshot();
    const std::string name = loaded[0]["params"]["mask"];
    EXPECT_TRUE(is_mask_name(name));
    EXPECT_EQ(loaded[1]["params"]["mask"], name);
    EXPECT_EQ(read_file(uploads_dir(home.path()) / name), big);
    EXPECT_EQ(read_file(home.path() / "jobs.json"), text) << "written with the next save";

    run_async(store->flush());
    const std::string saved = read_file(home.path() / "jobs.json");
    EXPECT_LT(saved.size(), 1000u);
    EXPECT_EQ(Json::parse(saved), loaded);
    Result<Json> body = load_job_masks(home.path(), loaded[1]["params"]);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, jobs[1]["params"]);
}

TEST(JobsFile, AHundredJobsWithMegabyteMasksStaySmall) {
    ScopedEnv quiet("BRINDLECAST_QUIET", "1");
    TempDir home;
    JobStore store(home.path());
    for (int i = 0; i < 100; ++i) {
        // Each mask its own megabyte of text.
        std::string mask(1'000'000, 'A');
        mask.replace(0, 16, fmt::format("{:016}", i));
        Result<Json> params = store_job_masks(home.path(), motion_params(mask, mask));
        ASSERT_TRUE(params);
        run_async(store.add(new_job_record("owner", std::move(params).value())));
    }
    EXPECT_EQ(mask_files(home.path()), 100u);
    EXPECT_LT(fs::file_size(home.path() / "jobs.json"), 100'000u);
}

}  // namespace
}  // namespace bc
