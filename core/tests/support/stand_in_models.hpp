#pragma once
// The maker's file mirror and the model hub as stand-ins on loopback (over
// the stand-in web server's TLS), and the sources that point installs there.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.hpp"
#include "models/install.hpp"
#include "stand_in_server.hpp"
#include "temp_home.hpp"

namespace bc::testing {

struct ModelFile {
    std::string path;
    std::string bytes;
};

// Bytes that differ at every offset, so a piece in the wrong place shows.
std::string varied_bytes(std::size_t size, std::uint32_t seed = 2463534242u);
std::string sha256_hex(std::string_view bytes);

class StandInModels {
public:
    StandInModels();

    // Installs reach these stand-ins; free space is not measured unless a test sets it.
    ModelSources sources() const;
    // models/{id}/latest.json and the files under models/{id}/{revision}/.
    void mirror(std::string_view id, std::string_view repo, std::string_view revision,
                const std::vector<ModelFile>& files);
    // The revision answer, the file list in pages and the files under resolve/.
    void hub(std::string_view repo, const Json& revision_answer, const std::vector<std::vector<ModelFile>>& pages);
    void hub_tree(std::string_view repo, std::string_view sha, const Json& tree);
    // A file's listed JSON for the hub (type, path, size, lfs).
    static Json hub_entry(const ModelFile& file);
    // Faults by request path, as stand_in_server.py reads them.
    void fault(std::string_view path, const Json& fault);
    void clear_faults();
    std::vector<Json> requests() const { return server_.requests(); }
    const std::filesystem::path& site() const { return site_; }
    StandInServer& server() { return server_; }

private:
    WithoutProxies direct_;
    TempDir root_;
    std::filesystem::path site_ = root_.path() / "site";
    StandInServer server_{root_.path()};
    Json faults_ = Json::object();
};

}  // namespace bc::testing
