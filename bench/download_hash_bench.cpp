// Throughput of the download check (hash_file_sha256) against sha256sum on the
// same 1 GB file, both reading from the page cache. Goal: a ratio of at least 0.9.
//
//   download_hash_bench [folder]   (default: the system's temporary folder)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "net/download.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kSize = 1'000'000'000;
constexpr int kRounds = 3;

void make_file(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block = bc::platform::random_bytes(1 << 20);
    for (std::uint64_t left = kSize; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

template <class F>
double best_seconds(F&& run) {
    double best = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

std::string sha256sum(const fs::path& path) {
    std::string out;
    if (std::FILE* p = popen(fmt::format("sha256sum '{}'", path.string()).c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out.substr(0, 64);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const fs::path file = folder / "brindlecast-hash-bench.bin";
    make_file(file);

    std::string ours, theirs;
    (void)bc::net::hash_file_sha256(file);  // both read from the page cache from here on
    const double ours_s = best_seconds([&] { ours = bc::net::hash_file_sha256(file).value(); });
    const double theirs_s = best_seconds([&] { theirs = sha256sum(file); });
    fs::remove(file);

    const double mb = static_cast<double>(kSize) / 1e6;
    fmt::print("hash_file_sha256: {:.3f} s, {:.0f} MB/s\n", ours_s, mb / ours_s);
    fmt::print("sha256sum:        {:.3f} s, {:.0f} MB/s\n", theirs_s, mb / theirs_s);
    fmt::print("digests {}\n", ours == theirs ? "agree" : "DIFFER");
    fmt::print("ratio (ours / sha256sum throughput): {:.2f} (goal >= 0.9)\n", theirs_s / ours_s);
    return ours == theirs ? 0 : 1;
}
