#pragma once
// Where a running server of this home listens, kept in the home while it
// runs (`server.json`: its port and process id), so that the command line
// and the window find a server started on another port than the settings'.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "result.hpp"

namespace bc {

struct ServerRecord {
    std::uint16_t port = 0;
    std::int64_t pid = 0;
};

// Records this process as the server listening on `port`.
Status write_server_record(const std::filesystem::path& home, std::uint16_t port);
// Removes the record when it is this process's own (a later server's stays).
void remove_server_record(const std::filesystem::path& home);
// The record of a server process that still runs; nothing when there is
// none, it does not parse, or its process is gone.
std::optional<ServerRecord> read_server_record(const std::filesystem::path& home);

// The port of this home's running server: the record's, else the settings'.
std::uint16_t server_port(const std::filesystem::path& home);

}  // namespace bc
