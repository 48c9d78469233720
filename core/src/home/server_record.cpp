/*
 * Records which process serves this home and on which port, as JSON in the home's server-record
 * file, and reads that record back only while its process still runs. write_server_record stores
 * this process's id and port atomically. remove_server_record deletes the file only while it still
 * names this process. server_port prefers a live record's port and otherwise falls back to the
 * port in the settings.
 */
#include "home/server_record.hpp"

#include <system_error>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "home/whole_file.hpp"
#include "platform/processes.hpp"

namespace bc {

namespace {

std::optional<ServerRecord> stored_record(const std::filesystem::path& home) {
    auto json = read_json_file(HomeLayout{home}.server_record());
    if (!json || !*json) return std::nullopt;
    std::optional<std::uint64_t> port = json_whole_number(json_member(**json, "port"));
    std::optional<std::uint64_t> pid = json_whole_number(json_member(**json, "pid"));
    // A port must lie in 1..65535, so the cast to 16 bits loses nothing; for example 70000 gives
    // nothing instead of wrapping. A pid of zero, or either member missing, also gives nothing.
    if (!port || *port == 0 || *port > 0xFFFF || !pid || *pid == 0) return std::nullopt;
    return ServerRecord{static_cast<std::uint16_t>(*port), static_cast<std::int64_t>(*pid)};
}

}  // namespace

Status write_server_record(const std::filesystem::path& home, std::uint16_t port) {
    const Json record{{"pid", platform::process_id()}, {"port", port}};
    return write_file_atomic(HomeLayout{home}.server_record(), pretty_json(record));
}

void remove_server_record(const std::filesystem::path& home) {
    auto record = stored_record(home);
    // A record rewritten by a server started later names that process, so an older server stopping
    // leaves it in place.
    if (!record || record->pid != static_cast<std::int64_t>(platform::process_id())) return;
    std::error_code ec;
    std::filesystem::remove(HomeLayout{home}.server_record(), ec);
}

std::optional<ServerRecord> read_server_record(const std::filesystem::path& home) {
    auto record = stored_record(home);
    // A server killed outright leaves its record behind.
    if (!record || !platform::process_exists(record->pid)) return std::nullopt;
    return record;
}

std::uint16_t server_port(const std::filesystem::path& home) {
    if (auto record = read_server_record(home)) return record->port;
    return settings_port(home);
}

}  // namespace bc
