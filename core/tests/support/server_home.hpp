#pragma once
// A fresh home and a free port for the real executable in the server role.

#include <cstdint>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "json_text.hpp"
#include "run_program.hpp"
#include "temp_home.hpp"

namespace bc::testing {

struct ServerHome {
    TempDir dir;
    std::uint16_t port = free_port_pair();

    std::vector<std::string> serve_args() const;
    std::vector<std::string> env() const { return {"BRINDLECAST_WORKER=1", "BRINDLECAST_QUIET=1"}; }
    // /api/health answers 200.
    bool answers() const;
    std::string token() const { return read_file(dir.path() / "token"); }
    // The JSON of a GET, null when nothing answered or the body is not JSON.
    Json get(const std::string& path, const HeaderList& headers) const;
    std::string log() const { return read_file(dir.path() / "logs" / "brindlecast.log"); }
};

}  // namespace bc::testing
