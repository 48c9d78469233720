// The cost of a progress tick on the job list: what the runner does each
// second while a render runs (copy progress, message and plan into the job),
// with 300 jobs in the list. Goal: under 1 ms per tick on the calling (I/O)
// thread. Beside it, for scale, the cost of writing the whole list once,
// which a tick used to pay on the I/O thread under the list's lock.
//
//   job_progress_bench [ticks per run] [runs]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "home/settings.hpp"
#include "jobs/job_masks.hpp"
#include "jobs/job_store.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A finished scene job with twelve objects, as the page makes them.
bc::Json scene_job(int i, const std::string& mask) {
    bc::Json objects = bc::Json::array();
    for (int o = 0; o < 12; ++o)
        objects.push_back({{"mask", mask}, {"parent_mask", ""}, {"name", fmt::format("thing {}", o)},
                           {"end", {{"dx", 10}, {"dy", 4}, {"rot", 0}, {"scale", 1}, {"depth", 1}, {"yaw", 0}, {"pitch", 0}}},
                           {"easing", "smooth"}, {"gait", "glide"}, {"distortion", 0}, {"main", o == 0}});
    return {{"id", fmt::format("j{:010x}", i)}, {"owner", "owner"}, {"status", "done"}, {"progress", 1},
            {"message", "done"}, {"created", "2030-01-01T00:00:00Z"}, {"started", "2030-01-01T00:00:01Z"},
            {"finished", "2030-01-01T00:01:00Z"}, {"output", fmt::format("2030-01-01/scene-{}.mp4", i)},
            {"plan", {{"prompt", "a slow walk along the shore at dusk"}, {"shots", 1}}},
            {"params", {{"kind", "video"}, {"mode", "scene"}, {"quality", "preview"}, {"image", "0123456789abcdef0123456789abcdef.png"},
                        {"frames", 120}, {"seconds", 5.0}, {"objects", objects}, {"prompt", "the shore"}, {"title", "shore"}}}};
}

}  // namespace

int main(int argc, char** argv) {
    const int ticks = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    const fs::path home = fs::temp_directory_path() / fmt::format("bc-bench-{}", ::getpid());
    fs::create_directories(home);

    bc::Json jobs = bc::Json::array();
    const std::string mask = "0123456789abcdef0123456789abcdef.mask";
    for (int i = 0; i < 299; ++i) jobs.push_back(scene_job(i, mask));
    bc::Json running = scene_job(299, mask);
    running["status"] = "running";
    const std::string id = running["id"];
    jobs.push_back(running);
    bc::JobStore store(home, jobs);

    asio::io_context io;
    std::vector<double> tick_us, write_us;
    for (int run = 0; run < runs; ++run) {
        auto ticking = [&]() -> asio::awaitable<double> {
            const auto start = Clock::now();
            for (int t = 0; t < ticks; ++t) {
                const bc::Json reply = {{"progress", double(t) / ticks}, {"message", fmt::format("drawing frame {}", t)},
                                        {"plan", {{"prompt", "a slow walk"}, {"shots", 1}}}};
                auto copy = [&reply](bc::Json& job) {
                    job["progress"] = reply["progress"];
                    job["message"] = reply["message"];
                    job["plan"] = reply["plan"];
                };
                co_await store.update(id, copy, bc::Save::Later);
            }
            co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / ticks;
        };
        auto done = asio::co_spawn(io, ticking, asio::use_future);
        io.restart();
        io.run();
        tick_us.push_back(done.get());

        // The whole list written once, as a tick used to do.
        const auto start = Clock::now();
        const bc::Json list = store.snapshot();
        (void)bc::write_file_atomic(home / "jobs-whole.json", bc::compact_json(list));
        write_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    auto flushed = asio::co_spawn(io, store.flush(), asio::use_future);
    io.restart();
    io.run();
    flushed.get();
    const auto size = fs::file_size(home / "jobs.json");
    fs::remove_all(home);

    const double tick = median(tick_us), whole = median(write_us);
    std::printf("300 jobs, jobs.json %ju bytes\n", static_cast<std::uintmax_t>(size));
    std::printf("progress tick: median %.1f us on the calling thread (goal: under 1000 us)\n", tick);
    std::printf("whole list written once: median %.1f us (%.0fx a tick)\n", whole, whole / tick);
    return tick < 1000 ? 0 : 1;
}
