// What the settings lock costs: 1,000 sequential `create_access_key` calls
// in one process, each under the settings lock (in-process mutex and file
// lock), against the same read-change-write without any lock. Both write
// through the same atomic writer, flushes to the disk included, so the ratio
// is the lock's share alone. Goal: at most 2.0. Medians of five runs.
//
//   settings_lock_bench [folder]   (default: the system's temporary folder)

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 1000;
constexpr int kRuns = 5;

// The same change as create_access_key, as it was done before the lock.
void unlocked_key(const fs::path& home, int i) {
    bc::Json settings = bc::load_settings(home);
    if (!settings["keys"].is_array()) settings["keys"] = bc::Json::array();
    settings["keys"].push_back(
        bc::Json{{"name", fmt::format("k{}", i)}, {"key", "bc-" + bc::random_hex(16)}, {"created", bc::utc_timestamp()}});
    (void)bc::write_file_atomic(bc::HomeLayout{home}.settings(), bc::pretty_json(settings), bc::platform::Access::Private);
}

void locked_key(const fs::path& home, int i) { (void)bc::create_access_key(home, fmt::format("k{}", i)); }

template <class F>
double seconds(const fs::path& folder, F&& call) {
    const fs::path home = folder / fmt::format("settings-bench-{}", bc::random_hex(4));
    fs::create_directories(home);
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) call(home, i);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    fs::remove_all(home);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    std::vector<double> unlocked, locked;
    for (int r = 0; r < kRuns; ++r) {
        unlocked.push_back(seconds(folder, unlocked_key));
        locked.push_back(seconds(folder, locked_key));
    }
    const double u = median(unlocked), l = median(locked);
    fmt::print("{} key creations: without a lock {:.3f} s, under the settings lock {:.3f} s, ratio {:.2f} (goal <= 2.0)\n",
               kCalls, u, l, l / u);
    return l / u <= 2.0 ? 0 : 1;
}
