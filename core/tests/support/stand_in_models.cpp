#include "stand_in_models.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

namespace bc::testing {

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
}

}  // namespace

std::string varied_bytes(std::size_t size, std::uint32_t seed) {
    std::string s(size, '\0');
    // xorshift32 never leaves an all-zero state, so a zero seed is replaced by 1.
    std::uint32_t x = seed ? seed : 1;
    for (char& c : s) {
        // The xorshift32 step with shifts 13, 17 and 5; each output byte is the low byte of the
        // new state.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    std::string hex;
    for (unsigned char b : d) hex += fmt::format("{:02x}", b);
    return hex;
}

StandInModels::StandInModels() { fs::create_directories(site_); }

ModelSources StandInModels::sources() const {
    ModelSources s;
    s.mirror = server_.url("files.brindlecast.app", "");
    s.hub = server_.url("huggingface.co", "");
    s.test = server_.overrides();
    // An empty optional, so free space is never measured unless a test replaces this.
    s.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    return s;
}

void StandInModels::mirror(std::string_view id, std::string_view repo, std::string_view revision,
                           const std::vector<ModelFile>& files) {
    Json listed = Json::array();
    for (const ModelFile& f : files) {
        listed.push_back(Json{{"path", f.path}, {"size", f.bytes.size()}, {"sha256", sha256_hex(f.bytes)}});
        put(site_ / "models" / id / revision / f.path, f.bytes);
    }
    // latest.json names the repo and revision and lists each file's path, size and sha256, the
    // same values the files under the revision folder hold.
    put(site_ / "models" / id / "latest.json",
        Json{{"repo", repo}, {"revision", revision}, {"files", listed}}.dump());
}

Json StandInModels::hub_entry(const ModelFile& f) {
    return Json{{"type", "file"}, {"path", f.path}, {"size", f.bytes.size()}, {"oid", "blob"},
                {"lfs", Json{{"oid", sha256_hex(f.bytes)}, {"size", f.bytes.size()}}}};
}

void StandInModels::hub(std::string_view repo, const Json& revision_answer,
                        const std::vector<std::vector<ModelFile>>& pages) {
    // The revision answer is always written. Files and the tree are written only when it carries a
    // sha, so a test can serve an answer without one.
    put(site_ / "api" / "models" / repo / "revision" / "main", revision_answer.dump());
    const std::string* sha = json_string(revision_answer, "sha");
    if (!sha) return;
    Json tree_pages = Json::array();
    for (const auto& page : pages) {
        // Each page begins with a directory entry, which installs have to skip.
        Json listed = Json::array({Json{{"type", "directory"}, {"path", "some-folder"}, {"size", 0}}});
        for (const ModelFile& f : page) {
            listed.push_back(hub_entry(f));
            put(site_ / repo / "resolve" / *sha / f.path, f.bytes);
        }
        tree_pages.push_back(std::move(listed));
    }
    // The tree file holds every page under "pages", as built above.
    hub_tree(repo, *sha, Json{{"pages", tree_pages}});
}

void StandInModels::hub_tree(std::string_view repo, std::string_view sha, const Json& tree) {
    put(site_ / "api" / "models" / repo / "tree" / sha, tree.dump());
}

void StandInModels::fault(std::string_view path, const Json& fault) {
    faults_[std::string(path)] = fault;
    // The whole faults file is rewritten on every change, keyed by request path, so a later fault
    // for the same path replaces the earlier one.
    write_file(root_.path() / "faults.json", faults_.dump());
}

void StandInModels::clear_faults() {
    faults_ = Json::object();
    write_file(root_.path() / "faults.json", faults_.dump());
}

}  // namespace bc::testing
