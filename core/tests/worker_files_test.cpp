/*
 * Checks that write_worker_files puts each of worker_files' carried files into the home's runtime
 * folder byte for byte. A file is replaced only when its content differs, which is seen as a new
 * inode because a rewrite goes through a rename. Files are written in list order and the first
 * failed write stops the run. Old module files are removed while other files and folders are left
 * alone. The fixture makes the runtime folder and writes everything once before each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "home/home.hpp"
#include "runtime/worker_files.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Stamp {
    ino_t inode;
    bool operator==(const Stamp&) const = default;
};

// A rewrite goes through a rename, so the file gets a new inode.
Stamp stamp(const std::filesystem::path& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return {st.st_ino};
}

class WorkerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(runtime());
        ASSERT_TRUE(write_worker_files(home.path()));
    }
    std::filesystem::path runtime() const { return HomeLayout{home.path()}.runtime(); }
    TempDir home;
};

// Looks up a carried file by its relative name and throws if none carries it, so a renamed module
// fails loudly.
const CarriedFile& carried(std::string_view name) {
    for (const CarriedFile& f : worker_files())
        if (f.name == name) return f;
    throw std::runtime_error("not carried: " + std::string(name));
}

// Besides the exact content, the order is fixed: worker.py comes first and requirements.txt comes
// last.
TEST_F(WorkerFiles, WritesEachFileByteForByte) {
    for (const CarriedFile& f : worker_files()) EXPECT_EQ(read_file(runtime() / f.name), f.text) << f.name;
    EXPECT_EQ(worker_files().front().name, "worker.py");
    EXPECT_EQ(worker_files().back().name, "requirements.txt");
    EXPECT_FALSE(worker_files().back().text.empty());
    EXPECT_FALSE(carried("brindlecast_worker/server.py").text.empty());
}

// One file gets different text and the other gets its own text plus a byte that is not UTF-8. Only
// these two may get a new inode. before is filled in worker_files order, so index i lines up with
// the second loop.
TEST_F(WorkerFiles, RewritesOnlyWhatDiffers) {
    const std::string changed[] = {"brindlecast_worker/motion.py", "brindlecast_worker/scene.py"};
    write_file(runtime() / changed[0], "changed");
    write_file(runtime() / changed[1], std::string(carried(changed[1]).text) + "\xFF");  // not UTF-8
    std::vector<Stamp> before;
    for (const CarriedFile& f : worker_files()) before.push_back(stamp(runtime() / f.name));

    ASSERT_TRUE(write_worker_files(home.path()));
    std::size_t i = 0;
    for (const CarriedFile& f : worker_files()) {
        const bool rewritten = f.name == changed[0] || f.name == changed[1];
        EXPECT_EQ(read_file(runtime() / f.name), f.text) << f.name;
        EXPECT_EQ(stamp(runtime() / f.name) != before[i++], rewritten) << f.name;
    }
}

// The folder gets a child, so it cannot simply be replaced. worker.py, which comes earlier in the
// list, is already rewritten, while requirements.txt, which comes last, still says "old". The
// error starts with the failing path and ": ".
TEST_F(WorkerFiles, StopsAtTheFirstFailedWrite) {
    const std::filesystem::path motion = runtime() / "brindlecast_worker" / "motion.py";
    write_file(runtime() / "worker.py", "old");
    write_file(runtime() / "requirements.txt", "old");
    // A folder in motion.py's place makes its rename fail.
    std::filesystem::remove(motion);
    std::filesystem::create_directories(motion / "x");

    auto s = write_worker_files(home.path());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with(motion.string() + ": ")) << s.error();
    EXPECT_EQ(read_file(runtime() / "worker.py"), worker_files()[0].text);
    EXPECT_EQ(read_file(runtime() / "requirements.txt"), "old");
}

// An older worker's modules beside worker.py, or in the package, could be found
// by name: they go. Other files and folders stay.
TEST_F(WorkerFiles, TheOldLayoutsModulesGo) {
    // Only .py files count as old modules. A folder named folder.py stays, as do other files such
    // as the venv's own modules.
    const char* gone[] = {"motion.py", "scene.py", "brindlecast_worker/dropped.py"};
    const char* kept[] = {"notes.txt", "brindlecast_worker/data.json", "venv/lib/site.py"};
    for (const char* name : gone) write_file(runtime() / name, "old");
    for (const char* name : kept) {
        std::filesystem::create_directories((runtime() / name).parent_path());
        write_file(runtime() / name, "mine");
    }
    std::filesystem::create_directories(runtime() / "folder.py");

    ASSERT_TRUE(write_worker_files(home.path()));
    for (const char* name : gone) EXPECT_FALSE(std::filesystem::exists(runtime() / name)) << name;
    for (const char* name : kept) EXPECT_EQ(read_file(runtime() / name), "mine") << name;
    EXPECT_TRUE(std::filesystem::is_directory(runtime() / "folder.py"));
    for (const CarriedFile& f : worker_files()) EXPECT_EQ(read_file(runtime() / f.name), f.text) << f.name;
}

}  // namespace
}  // namespace bc
