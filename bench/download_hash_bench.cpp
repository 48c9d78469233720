// Throughput of the download check (hash_file_sha256) against `openssl dgst
// -sha256` (the same library's floor) on the same 1 GB file, both reading from
// the page cache; the two take turns, the ratio is the median of the runs.
// Goal: at least 0.95.
//
//   download_hash_bench [folder]   (default: the system's temporary folder)

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>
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

double seconds(const std::function<void()>& run) {
    auto t0 = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string openssl_digest(const fs::path& path) {
    std::string out;
    if (std::FILE* p = popen(fmt::format("openssl dgst -sha256 -r '{}'", path.string()).c_str(), "r")) {
        char buf[512];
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
    std::vector<double> ours_s, theirs_s, ratios;
    for (int i = 0; i < kRounds; ++i) {
        ours_s.push_back(seconds([&] { ours = bc::net::hash_file_sha256(file).value(); }));
        theirs_s.push_back(seconds([&] { theirs = openssl_digest(file); }));
        ratios.push_back(theirs_s.back() / ours_s.back());
    }
    fs::remove(file);

    const double mb = static_cast<double>(kSize) / 1e6;
    fmt::print("hash_file_sha256:   {:.0f} MB/s (median of {})\n", mb / median(ours_s), kRounds);
    fmt::print("openssl dgst:       {:.0f} MB/s\n", mb / median(theirs_s));
    fmt::print("digests {}\n", ours == theirs ? "agree" : "DIFFER");
    fmt::print("ratio (ours / openssl throughput): {:.2f} (goal: at least 0.95)\n", median(ratios));
    fmt::print("RESULT download_hash {:.3f}\n", median(ratios));
    return ours == theirs ? 0 : 1;
}
