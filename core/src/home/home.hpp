#pragma once
// home/ - the home folder and its places (HomeLayout, usable_home),
// settings.json (every change through update_settings: an in-process mutex
// and a flock on settings.json.lock; a damaged file refuses the change with
// an error naming it), the owner token and access keys, the log, viewer.hpp
// (whose jobs and results a caller sees: the owner's view comes from the
// caller's kind, never from a name), outputs_file.* (the one test that a file
// lies inside the outputs folder) and whole_file.*: write_file_atomic and
// read_json_file, the one writer and reader of whole-file stores (a store that
// does not parse is never written over: readers go on without it, writers
// refuse with "{path} does not parse (...); mend it or move it away").
// Files the program makes here are 0600 and its folders 0700.
//
// The home folder that every process role resolves the same way, its fixed
// places, and the small helpers every subsystem uses for ids, times and sizes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "json_text.hpp"
#include "result.hpp"

namespace bc {

namespace fs = std::filesystem;

struct HomeLayout {
    fs::path home;

    fs::path settings() const { return home / "settings.json"; }
    fs::path token() const { return home / "token"; }
    fs::path jobs() const { return home / "jobs.json"; }
    fs::path catalog() const { return home / "catalog.json"; }
    fs::path server_record() const { return home / "server.json"; }
    fs::path logs() const { return home / "logs"; }
    fs::path log() const { return logs() / "brindlecast.log"; }
    fs::path worker_log() const { return logs() / "worker.log"; }
    fs::path default_models() const { return home / "models"; }
    fs::path runtime() const { return home / "runtime"; }
    fs::path uploads() const { return home / "uploads"; }
    fs::path tools() const { return home / "tools"; }
};

// BRINDLECAST_HOME, else the local application-data folder's "brindlecast",
// else "brindlecast" in the working folder; absolute; creates the five folders.
fs::path home_dir();
// An error saying what is wrong when the home is no folder this user can write in.
Status usable_home(const fs::path& home);
// The settings' modelsDir when a non-empty string (never created), else `models` in the home.
fs::path models_dir(const fs::path& home);
// The settings' outputs when a string (even empty), else Documents/brindlecast,
// else `outputs` in the home; always created.
fs::path outputs_dir(const fs::path& home);
// The same two from settings the caller already read.
fs::path models_dir(const fs::path& home, const Json& settings);
// The settings' modelsDir when a non-empty string: the models folder that is never created.
std::optional<fs::path> chosen_models_dir(const Json& settings);
fs::path outputs_dir(const fs::path& home, const Json& settings);
// The folder a move of the models was going to when it stopped part-way (the
// settings' modelsMoveTo, written before its first file moved): until the move
// is run again to its end, the models are in the models folder or there.
std::optional<fs::path> unfinished_models_move(const Json& settings);
fs::path uploads_dir(const fs::path& home);
fs::path tools_dir(const fs::path& home);
fs::path log_path(const fs::path& home);

// 2n lowercase hex digits from n random bytes of the system's generator.
std::string random_hex(std::size_t n);

std::string utc_timestamp();
// The same text for a given count of seconds since 1970.
std::string format_utc(std::uint64_t unix_seconds);

std::string human_size(std::uint64_t bytes);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_text_file(const fs::path& path);

}  // namespace bc
