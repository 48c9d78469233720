#pragma once
// The server process: binds, builds the shared state, serves until it is
// told to stop, then stops the worker and returns its exit code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bc {

// What `serve` returns; the supervisor acts on it.
enum class ServeExit : int {
    Stopped = 0,
    Failed = 1,          // the HTTP server loop ended with an error
    CouldNotListen = 3,
    CouldNotStart = 3,   // the home, settings.json or jobs.json is not usable; the log says which
    Restart = 75,
};

struct ServeOptions {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool no_browser = false;
};

int serve(const std::filesystem::path& home, const ServeOptions& options);

}  // namespace bc
