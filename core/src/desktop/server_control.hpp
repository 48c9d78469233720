#pragma once
// What the desktop window asks of the local server: that one of this build
// runs (`ensure_server`), and that it stops (`server_stop`). The probe, the
// stop request, the start and the pauses are handed in, so that the rules run
// in tests without a server and without waiting.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "json_text.hpp"
#include "result.hpp"

namespace bc {

struct ServerEffects {
    // The health answer of a server of this program on the settings port, or nothing.
    std::function<std::optional<Json>()> probe;
    // Whether what listens on the port is provably a server of this program
    // (only such a server is sent the owner token); else why not, naming the address.
    std::function<Status()> check_own_server = [] { return Status{}; };
    // POST /api/server/stop as the owner; the client's error text on failure.
    std::function<Status()> request_stop;
    // Starts this executable as "serve --no-browser", detached; the failure's whole text.
    std::function<Status()> start_server;
    std::function<void(std::chrono::milliseconds)> pause;
    // "http://127.0.0.1:{port}/" with the running server's port (its record, else the settings') read at the call.
    std::function<std::string()> page_address;
    std::filesystem::path log_file;
};

// The real effects on `home`, starting `executable` (an error when its path could not be found).
ServerEffects real_server_effects(const std::filesystem::path& home, Result<std::filesystem::path> executable);

// The health answer comes from a server of this very build.
bool is_this_build(const std::optional<Json>& health);

// Probes up to seconds x 4 times, 250 ms apart: true once nothing answers.
bool wait_until_stopped(const ServerEffects& effects, int seconds);

// Makes sure a server of this build answers, stopping one of another build
// and starting our own when needed; gives the page address.
Result<std::string> ensure_server(const ServerEffects& effects);

// Stops the running server, if any, and waits until it no longer answers.
Status server_stop(const ServerEffects& effects);

}  // namespace bc
