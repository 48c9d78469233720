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

TEST_F(WorkerFiles, WritesEachFileByteForByte) {
    for (const CarriedFile& f : worker_files()) EXPECT_EQ(read_file(runtime() / f.name), f.text) << f.name;
    EXPECT_FALSE(worker_files()[3].text.empty());
}

TEST_F(WorkerFiles, RewritesOnlyWhatDiffers) {
    write_file(runtime() / "motion.py", "changed");
    write_file(runtime() / "scene.py", std::string(worker_files()[2].text) + "\xFF");  // not UTF-8
    std::vector<Stamp> before;
    for (const CarriedFile& f : worker_files()) before.push_back(stamp(runtime() / f.name));

    ASSERT_TRUE(write_worker_files(home.path()));
    const bool rewritten[] = {false, true, true, false};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& f = worker_files()[i];
        EXPECT_EQ(read_file(runtime() / f.name), f.text) << f.name;
        EXPECT_EQ(stamp(runtime() / f.name) != before[i], rewritten[i]) << f.name;
    }
}

TEST_F(WorkerFiles, StopsAtTheFirstFailedWrite) {
    write_file(runtime() / "worker.py", "old");
    write_file(runtime() / "requirements.txt", "old");
    // A folder in motion.py's place makes its rename fail.
    std::filesystem::remove(runtime() / "motion.py");
    std::filesystem::create_directories(runtime() / "motion.py" / "x");

    auto s = write_worker_files(home.path());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with((runtime() / "motion.py").string() + ": ")) << s.error();
    EXPECT_EQ(read_file(runtime() / "worker.py"), worker_files()[0].text);
    EXPECT_EQ(read_file(runtime() / "requirements.txt"), "old");
}

}  // namespace
}  // namespace bc
