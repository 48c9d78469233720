#pragma once
// desktop/ - what the desktop window needs that runs without GTK. app_start.*
// (this file): the entry's choice and stop_old_instances (by reported pid,
// never by name). server_control.*: ensure_server, wait_until_stopped,
// server_stop over ServerEffects, the real start a detached "serve".
// window_rules.*: which addresses the window shows, sends to the browser or
// refuses, and which may use its commands.
//
// The program's entry before any window exists: command line or desktop app,
// and the old copies of the program that must go before the window opens.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json_text.hpp"
#include "result.hpp"

namespace bc {

enum class AppMode { CommandLine, Window };

// No argument, or a first one that begins with "-psn_", opens the window.
AppMode choose_mode(const std::vector<std::string>& args);

struct OldInstanceEffects {
    // One health probe of the settings port (at most 2 s).
    std::function<std::optional<Json>()> probe;
    // Ends the copies of the program that the health answer points at (the
    // server, its supervisor, a window of another build); true when one ended.
    std::function<bool(const std::optional<Json>& health)> stop_own;
    std::function<void(const std::string&)> log;
    std::function<void(std::chrono::milliseconds)> pause;
};

// Unless a server of this build answers (the window reuses it), ends the
// running copies; when one ended, logs it and waits until its server no
// longer answers (at most 40 probes).
void stop_old_instances(const OldInstanceEffects& effects);

// The process listening on 127.0.0.1:`port` when it is provably a server of
// this program: its executable is a brindlecast executable and it holds the
// listening socket. Anything else is an error that names the address.
Result<std::int64_t> own_server_on_port(std::uint16_t port);

struct OldServerStop {
    bool stopped = false;
    // Why what listens on the port was left alone, naming its address.
    std::optional<std::string> left_alone;
};

// The real way to end what a health answer points at: only a process that is
// provably a server of this program on `port` (own_server_on_port) and is the
// one the answer names, with its children, and its supervisor when that runs
// the same executable; only processes of this user.
OldServerStop stop_server_processes(const std::optional<Json>& health, std::uint16_t port);

}  // namespace bc
