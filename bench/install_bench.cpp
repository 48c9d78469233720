// A model install of 1 GB (four 250 MB files) from the stand-in file mirror
// over TLS on loopback, against curl fetching the same files from the same
// stand-in into files. install_model hashes each file as it arrives.
// Goal: install throughput at least 0.8 of curl's. Medians of several runs.
//
//   install_bench [runs] [folder]   (default 5 runs, in /dev/shm when there, so
//   that the disk's write-back does not decide the figures)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "home/settings.hpp"
#include "models/install.hpp"
#include "net/download.hpp"
#include "platform/platform.hpp"

// Benchmarks install_model against curl and against download_file alone, all fetching the same
// four 250 MB files over HTTPS on loopback from a Python server script that StandIn spawns. main
// writes the random files and their SHA-256 digests into a site folder with a latest.json, and a
// one-model catalog into a scratch home. It then points ModelSources at the server through a
// resolve entry and the CA file under root/tls. Each round times the three clients in turn; the
// scratch root is removed before the medians are printed, and any failure stops the runs and exits
// 1.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bc::Json;

namespace {

// 4 × 250,000,000 bytes = 1e9 bytes, the 1000 MB every throughput figure is divided from.
constexpr int kFiles = 4;
constexpr std::size_t kFileSize = 250'000'000;

// Reads the whole file as bytes; used for the CA PEM.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// For an even count this takes the upper middle value; with the default 5 runs it is the third
// fastest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Owns the spawned Python server: its stdin pipe stays open for the server's life, and the
// destructor closes it, kills the process with SIGKILL and reaps it.
struct StandIn {
    pid_t pid = -1;
    int stdin_fd = -1;
    unsigned port = 0;

    explicit StandIn(const fs::path& root) {
        int in[2], out[2];
        // O_CLOEXEC keeps the pipe ends out of the child, while adddup2 still gives it copies on
        // fd 0 and 1, since dup2 clears close-on-exec on the new descriptor.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script = std::string(SOURCE_DIR) + "/core/tests/support/stand_in_server.py";
        const std::string root_text = root.string();
        const char* argv[] = {"/usr/bin/python3", script.c_str(), "--root", root_text.c_str(), "--names",
                              "files.brindlecast.app", nullptr};
        // Any pipe or spawn failure aborts, as nothing can be measured without the server.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        // With the child's ends closed here, a read on out[0] sees end of file if the child exits
        // before writing.
        close(in[0]);
        close(out[1]);
        stdin_fd = in[1];
        std::FILE* first = fdopen(out[0], "r");
        unsigned plain = 0;
        // Blocks until the script prints its first line; the first number is the port base uses,
        // and the second is read but not used.
        if (!first || std::fscanf(first, "%u %u", &port, &plain) != 2) std::abort();
        std::fclose(first);
    }
    ~StandIn() {
        close(stdin_fd);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // At least one run, so median always has a value to take.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::error_code ec;
    const fs::path folder = argc > 2                            ? fs::path(argv[2])
                            : fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                               : fs::temp_directory_path();
    // The pid in the folder name keeps two benches running at once apart.
    const fs::path root = folder / fmt::format("brindlecast-install-bench-{}", getpid());
    const fs::path site = root / "site", home = root / "home", curl_out = root / "curl";
    fs::create_directories(site / "models" / "bench-model" / "r1");
    fs::create_directories(home / "models");
    fs::create_directories(home / "logs");
    fs::create_directories(curl_out);

    std::vector<std::string> names;
    Json listed = Json::array();
    // Each file repeats one random 1 MB block up to 250 MB; its name, size and SHA-256 are listed
    // in latest.json under revision r1.
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = fmt::format("part-{}.safetensors", i);
        const fs::path path = site / "models" / "bench-model" / "r1" / name;
        std::ofstream out(path, std::ios::binary);
        const std::string block = bc::platform::random_bytes(1 << 20);
        for (std::size_t left = kFileSize; left > 0;) {
            const std::size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        out.close();
        listed.push_back(
            Json{{"path", name}, {"size", kFileSize}, {"sha256", bc::net::hash_file_sha256(path).value()}});
        names.push_back(name);
    }
    std::ofstream(site / "models" / "bench-model" / "latest.json")
        << Json{{"repo", "bench/model"}, {"revision", "r1"}, {"files", listed}}.dump();
    // The model enters the catalog as the site would publish it.
    std::ofstream(home / "catalog.json")
        << Json::array({Json{{"id", "bench-model"}, {"name", "Bench"}, {"role", "fill"}, {"kind", "lama"},
                             {"repo", "bench/model"}, {"files", Json::array()}, {"approxBytes", kFiles * kFileSize}}})
               .dump();

    // Started only after the site is written, as the server serves from root.
    StandIn stand(root);
    const std::string base = fmt::format("https://files.brindlecast.app:{}", stand.port);
    bc::ModelSources sources;
    sources.mirror = base;
    sources.test.resolve = {fmt::format("files.brindlecast.app:{}:127.0.0.1", stand.port)};
    sources.test.trusted_roots_pem = read_all(root / "tls" / "ca.pem");
    setenv("BRINDLECAST_QUIET", "1", 1);

    // One curl process fetches all four files, each with its own -o target, so its time includes a
    // single process start.
    std::string curl = fmt::format("curl -sS --fail --cacert '{}' --resolve files.brindlecast.app:{}:127.0.0.1",
                                   (root / "tls" / "ca.pem").string(), stand.port);
    for (const std::string& n : names)
        curl += fmt::format(" -o '{}' '{}/models/bench-model/r1/{}'", (curl_out / n).string(), base, n);

    std::vector<double> ours, theirs, plain;
    bool ok = true;
    const auto run_ours = [&] {
        // Removing the model first makes each run a full install.
        fs::remove_all(home / "models" / "bench-model");
        const auto t0 = Clock::now();
        auto installed = bc::install_model(home, "bench-model", false, {}, sources);
        ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!installed) {
            fmt::print(stderr, "install failed: {}\n", installed.error());
            ok = false;
        }
    };
    // The client alone, without the hash, to tell the two costs apart.
    const auto run_plain = [&] {
        for (const std::string& n : names) fs::remove(curl_out / n);
        const auto t0 = Clock::now();
        for (const std::string& n : names)
            if (!bc::net::download_file(fmt::format("{}/models/bench-model/r1/{}", base, n), curl_out / n, std::nullopt,
                                        {}, sources.test))
                ok = false;
        plain.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    };
    const auto run_curl = [&] {
        for (const std::string& n : names) fs::remove(curl_out / n);
        const auto t0 = Clock::now();
        // std::system runs the line through the shell; every path in it is wrapped in single
        // quotes.
        if (std::system(curl.c_str()) != 0) {
            fmt::print(stderr, "curl failed\n");
            ok = false;
        }
        theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    };
    // The order turns each round, so neither side always runs after the other.
    for (int r = 0; r < runs && ok; ++r) {
        // Even rounds run ours, plain, then curl; odd rounds run the reverse. The loop stops after
        // any round in which a client failed.
        if (r % 2 == 0) run_ours(), run_plain(), run_curl();
        else run_curl(), run_plain(), run_ours();
    }
    fs::remove_all(root);
    if (!ok) return 1;

    const double mb = static_cast<double>(kFiles * kFileSize) / 1e6;
    const double o = median(ours), t = median(theirs);
    fmt::print("install_model (download + SHA-256): {:.2f} s, {:.0f} MB/s (median of {})\n", o, mb / o, runs);
    const double p = median(plain);
    fmt::print("download_file without a digest:     {:.2f} s, {:.0f} MB/s\n", p, mb / p);
    fmt::print("curl (download only):               {:.2f} s, {:.0f} MB/s\n", t, mb / t);
    // The throughput ratio is the inverse of the time ratio: curl at 2.0 s and install at 2.5 s
    // give 0.80, just meeting the goal.
    fmt::print("ratio (ours / curl throughput): {:.2f} (goal >= 0.8)\n", t / o);
    return 0;
}
