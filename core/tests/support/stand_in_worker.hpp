#pragma once
// Runtimes for the worker's tests: a wrapper where the server looks for the
// runtime's Python, running the stand-in worker (stand_in_worker.py) or the
// test environment's real Python, and tiny real models to install.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/context.hpp"

namespace bc::testing {

// Makes the runtime in `home` ready: its Python runs `command` followed by the
// arguments it is given, and the ready marker is written.
void install_runtime_python(const std::filesystem::path& home, const std::string& command);

// Debian's Python running the stand-in worker in that mode.
// `step`: seconds between the progress steps of a render (16 of them, 80 in "long").
std::string stand_in_worker_command(std::string_view mode = "serve", double step = 0.25);

// The test environment's Python (scripts/python-test-env.sh), made on first use.
std::string test_env_python();

// Installs tiny models of the real architectures (scripts/make-tiny-models.py,
// made once into the repository's .cache/tiny-models and hard-linked from there)
// under these built-in catalog ids into the home's models folder.
void install_tiny_models(const std::filesystem::path& home, const std::vector<std::string>& ids);

// A loopback port that was free a moment ago.
std::uint16_t free_port();

bool process_exists(std::int64_t pid);

// POST /test/worker: starts the worker as a tool route would (the owner
// only) and answers {"pid": its process id}, or 503 with the start's text.
Route start_worker_route();
// The server's routes and that one.
std::vector<Route> app_routes_with_worker_start();

// The 1x1 PNG the stand-in worker writes for a picture and answers as a mask.
inline const std::string& stand_in_png() {
    static const std::string bytes = [] {
        const std::string hex = "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                                "1f15c4890000000d49444154789c6360f8cfc0f01f0005000201e2e3a3cc0000000049454e44ae426082";
        std::string out;
        for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }();
    return bytes;
}

}  // namespace bc::testing
