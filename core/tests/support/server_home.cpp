/*
 * Starts the real executable as a server in a fresh home and polls its HTTP endpoints, with
 * network errors turned into false or null.
 */
#include "server_home.hpp"

namespace bc::testing {

std::vector<std::string> ServerHome::serve_args() const {
    return {BRINDLECAST_EXE, "--home", dir.path().string(), "serve", "--port", std::to_string(port), "--no-browser"};
}

bool ServerHome::answers() const {
    try {
        // A refused connection throws, which counts as not answering yet.
        return http_request(port, "GET", "/api/health").status == 200;
    } catch (const std::exception&) {
        return false;  // nothing listens yet
    }
}

Json ServerHome::get(const std::string& path, const HeaderList& headers) const {
    try {
        auto json = parse_json(http_request(port, "GET", path, headers).body);
        return json ? *json : Json();
    } catch (const std::exception&) {
        return Json();
    }
}

}  // namespace bc::testing
