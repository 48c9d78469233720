/*
 * Installs or repairs a catalog model. It lists the model's files from the mirror or from the
 * model hub, narrows the list to the files the entry needs, downloads them into a hidden staging
 * folder next to the models, and renames that folder into place once its model.json manifest is
 * written. install_model runs the steps in this order: listing, filtering, space check, then for
 * each file either accepting it or downloading it, stray-file pruning on repair, a final check of
 * every file, the manifest and the rename. Both listings produce the same Listing shape, so the
 * download loop treats them alike.
 */
#include "models/install.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "home/settings.hpp"
#include "models/catalog.hpp"
#include "models/choice.hpp"
#include "models/report.hpp"
#include "net/clients.hpp"
#include "net/download.hpp"
#include "platform/platform.hpp"

namespace bc {

namespace {

// Only the mirror's index request sets its own timeout; hub requests use the client's default.
constexpr auto kMirrorIndexTimeout = std::chrono::seconds(15);
// Limits hub paging: a next link still present after this many pages fails the listing instead of
// looping.
constexpr int kMaxListPages = 100;
// One gigabyte (10^9 bytes) kept free on top of the need plus 5%, as checked in install_model.
constexpr std::uint64_t kSpaceMargin = 1'000'000'000;

// What to download, wherever the list came from.
struct Listing {
    std::vector<Json> files;  // RepoFile objects: {type, path, size, lfs: {oid}}
    std::string revision;
    // For example "<mirror>/models/<id>/<revision>" or "<hub>/<repo>/resolve/<sha>", with each
    // part percent-encoded.
    std::string file_base;  // a file's address is this, "/" and its encoded path
};

// Gives the fallback when the key is missing or is not a string.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
    const std::string* t = json_string(object, key);
    return t ? *t : std::string(fallback);
}

// A missing or unreadable size counts as 0, both in the total and in the length check after
// download.
std::uint64_t listed_size(const Json& file) { return size_value(json_member(file, "size")).value_or(0); }

// The lfs oid serves as the file's SHA-256 checksum; nothing when there is no lfs object or no
// string oid in it.
std::optional<std::string> listed_checksum(const Json& file) {
    const Json* lfs = json_member(file, "lfs");
    if (!lfs || !lfs->is_object()) return std::nullopt;
    if (const std::string* oid = json_string(*lfs, "oid")) return *oid;
    return std::nullopt;
}

// The hub is used for custom entries, or for all entries when BRINDLECAST_SOURCE is exactly
// "huggingface"; otherwise the mirror is used.
bool uses_hub(const CatalogEntry& entry) {
    const std::optional<std::string> source = platform::env("BRINDLECAST_SOURCE");
    return (source && *source == "huggingface") || json_true(entry, "custom");
}

bool ok_status(int status) { return status >= 200 && status <= 299; }

Result<Listing> mirror_listing(const net::HttpClient& client, std::string_view id, std::string_view name,
                               std::string_view repo, const ModelSources& sources) {
    const auto unavailable = [&] {
        return fail(fmt::format("{} is not available from {} right now; try again later", name, sources.mirror));
    };
    net::Request request;
    request.url = fmt::format("{}/models/{}/latest.json", sources.mirror, encode_path(id));
    request.timeout = kMirrorIndexTimeout;
    auto answer = client.send(request);
    // Not reaching the mirror at all is the connection's trouble, not the mirror's.
    if (!answer && net::is_unreachable(answer.error())) return fail(answer.error());
    if (!answer || !ok_status(answer->status)) return unavailable();
    auto body = answer->json();
    if (!body || !body->is_object()) return unavailable();
    const std::string* listed_repo = json_string(*body, "repo");
    const std::string* revision = json_string(*body, "revision");
    const Json* files = json_member(*body, "files");
    // The index must name the catalog's own repo, so the files of another repository are never
    // fetched under this model's id.
    if (!listed_repo || *listed_repo != repo || !revision || !files || !files->is_array()) return unavailable();

    Listing listing;
    listing.revision = *revision;
    listing.file_base = fmt::format("{}/models/{}/{}", sources.mirror, encode_path(id), encode_path(*revision));
    for (const Json& f : *files) {
        // Reshapes each mirror file into a hub RepoFile, with the mirror's sha256 as lfs.oid; a
        // missing field becomes null, and a file without a path is later skipped by the download
        // loop.
        listing.files.push_back(Json{{"type", "file"},
                                     {"path", json_member_or_null(f, "path")},
                                     {"size", json_member_or_null(f, "size")},
                                     {"lfs", Json{{"oid", json_member_or_null(f, "sha256")}}}});
    }
    return listing;
}

// One hub request: the answer's JSON, or the Part's texts for each failure.
Result<net::Response> hub_get(const net::HttpClient& client, const std::string& url, std::string_view repo) {
    net::Request request;
    request.url = url;
    auto answer = client.send(request);
    if (!answer) return fail(answer.error());
    if (!ok_status(answer->status)) return fail(fmt::format("{}: {}", repo, net::status_text(answer->status)));
    return std::move(*answer);
}

// Asks the main revision for its commit sha and its gated flag, then pages through the recursive
// tree at that sha, so that every file comes from one commit.
Result<Listing> hub_listing(const net::HttpClient& client, std::string_view repo, const ModelSources& sources) {
    // The repository becomes part of addresses: only the owner/name form may.
    if (!valid_repo(repo)) return fail(fmt::format("{} is not a model hub repository (owner/name)", repo));

    auto answer = hub_get(client, fmt::format("{}/api/models/{}/revision/main", sources.hub, repo), repo);
    if (!answer) return fail(answer.error());
    auto info = answer->json();
    if (!info) return fail(info.error());
    // A gated value of true or any string stops the install; false or no value lets it go on.
    if (const Json* gated = json_member(*info, "gated");
        gated && ((gated->is_boolean() && gated->get<bool>()) || gated->is_string()))
        return fail(fmt::format("{} asks you to accept its terms on {} before downloading; brindlecast only downloads "
                                "open models",
                                repo, net::kModelHubHost));
    const std::string* sha = json_string(*info, "sha");
    if (!sha) return fail("Hugging Face did not say which commit is current");

    Listing listing;
    listing.revision = *sha;
    // Files are resolved at the fixed sha, not at "main", so a push during the download cannot mix
    // revisions.
    listing.file_base = fmt::format("{}/{}/resolve/{}", sources.hub, repo, encode_path(*sha));
    std::string url =
        fmt::format("{}/api/models/{}/tree/{}?recursive=true&expand=false", sources.hub, repo, encode_path(*sha));
    for (int page = 1;; ++page) {
        auto got = hub_get(client, url, repo);
        if (!got) return fail(got.error());
        auto list = got->json();
        if (!list) return fail(list.error());
        if (!list->is_array()) return fail(fmt::format("{}: the file list is not a list", repo));
        // Only objects whose type is "file" are kept; they are moved out of the page's list.
        for (Json& element : *list) {
            const std::string* type = element.is_object() ? json_string(element, "type") : nullptr;
            if (type && *type == "file") listing.files.push_back(std::move(element));
        }
        // The hub's Link header names the next page, and without one the listing is complete.
        const std::string* link = got->header("link");
        std::optional<std::string> next = link ? next_page_address(*link) : std::nullopt;
        if (!next) break;
        // The check comes after a page has been read, so up to 100 pages load and a 100th page
        // that still links onward fails.
        if (page == kMaxListPages) return fail("the file list of the repository did not end");
        // The hub names the next page itself: it must be a host we download from.
        auto address = net::parse_address(*next);
        if (!address || !net::is_allowed_download_url(*address))
            return fail(fmt::format("{}: not a host brindlecast downloads from", *next));
        url = std::move(*next);
    }
    return listing;
}

// Used when the entry names no files. Paths are matched case-insensitively: "README.md" and
// "assets/x.bin" are dropped, "model.safetensors" is kept. Paths shorter than 3 characters are
// always kept.
bool drops_by_default(const Json& file) {
    const std::string* path = json_string(file, "path");
    if (!path || path->size() < 3) return false;
    const std::string lower = ascii_lower(*path);
    if (lower.starts_with("assets/") || lower.starts_with("examples/") || lower == ".gitattributes") return true;
    for (std::string_view suffix : {".md", ".pdf", ".png", ".jpg", ".jpeg", ".gif", ".mp4", ".webp"})
        if (lower.ends_with(suffix)) return true;
    return false;
}

// When the entry lists files, a file stays if its path equals a string item, or if an item ends in
// "/" and starts the path. So "text/" keeps "text/config.json" but not "textual.bin", and "text"
// keeps only a file named "text".
std::vector<Json> wanted_files(std::vector<Json> files, const CatalogEntry& entry) {
    std::vector<std::string> wanted;
    if (const Json* list = json_member(entry, "files"); list && list->is_array())
        for (const Json& item : *list)
            if (item.is_string()) wanted.push_back(item.get<std::string>());
    std::vector<Json> kept;
    for (Json& f : files) {
        bool keep;
        if (wanted.empty()) {
            keep = !drops_by_default(f);
        } else {
            const std::string path = text_or(f, "path", "");
            keep = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
                return path == w || (!w.empty() && w.back() == '/' && path.starts_with(w));
            });
        }
        if (keep) kept.push_back(std::move(f));
    }
    return kept;
}

// symlink_status makes a link count as not present. The `!ec` check rejects a size read that
// failed even when the sizes happen to compare equal.
bool regular_file_of_size(const fs::path& path, std::uint64_t size) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec)) && fs::file_size(path, ec) == size && !ec;
}

// A missing or unreadable file reads as 0 bytes, so the length checks that follow fail for it
// unless its listed size is 0.
std::uint64_t length_of(const fs::path& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

// Where a safe listed path lands: inside staging, never elsewhere.
std::optional<fs::path> staged_target(const fs::path& staging, std::string_view path) {
    if (!safe_file_name(path)) return std::nullopt;
    fs::path target = (staging / fs::path(std::string(path))).lexically_normal();
    const fs::path rel = target.lexically_relative(staging.lexically_normal());
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return std::nullopt;
    return target;
}

}  // namespace

std::optional<std::uint64_t> free_disk_space(const fs::path& path) { return platform::free_space(path); }

// Refuses empty paths, a leading or trailing slash, a backslash, a NUL and any "..", including
// inside a name such as "v1..2.bin".
bool safe_file_name(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    // "a//b" and "a/./b" would be stored under another name than the listed one.
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash - start);
        if (part.empty() || part == ".") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Percent-encodes each byte except unreserved ASCII letters, digits, "-._~" and "/", so separators
// survive: "dir/a b.bin" becomes "dir/a%20b.bin", and multibyte UTF-8 is encoded byte by byte in
// uppercase hex.
std::string encode_path(std::string_view path) {
    std::string out;
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) out += c;
        else fmt::format_to(std::back_inserter(out), "%{:02X}", u);
    }
    return out;
}

std::optional<std::string> next_page_address(std::string_view link) {
    for (char c : link)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    // `<=` also examines the last piece, the one after the final comma, even when it is empty.
    for (std::size_t start = 0; start <= link.size();) {
        std::size_t comma = link.find(',', start);
        if (comma == std::string_view::npos) comma = link.size();
        const std::string_view piece = link.substr(start, comma - start);
        if (piece.find("rel=\"next\"") != std::string_view::npos) {
            const std::size_t open = piece.find('<');
            if (open == std::string_view::npos) return std::nullopt;
            const std::size_t close = piece.find('>', open + 1);
            if (close == std::string_view::npos) return std::nullopt;
            return std::string(piece.substr(open + 1, close - open - 1));
        }
        start = comma + 1;
    }
    return std::nullopt;
}

// Walks depth first and deletes every file whose path relative to base, with forward slashes, is
// neither model.json nor in keep. Entries are gathered before any deletion so that removal does
// not disturb the iteration, and a link to a folder is treated as a file.
void remove_stray_files(const fs::path& base, const fs::path& folder, const std::set<std::string>& keep) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    for (const fs::directory_entry& e : entries) {
        std::error_code sec;
        if (e.is_directory(sec) && !e.is_symlink(sec)) {
            remove_stray_files(base, e.path(), keep);
            fs::remove(e.path(), sec);  // only when it has become empty
            continue;
        }
        std::string rel = e.path().lexically_relative(base).generic_string();
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (rel != "model.json" && !keep.contains(rel)) fs::remove(e.path(), sec);
    }
}

// Gives {"already": true} when the model is installed and this is not a repair; otherwise gives
// the manifest it wrote.
Result<Json> install_model(const fs::path& home, std::string_view id, bool repair, const ProgressCallback& progress,
                           const ModelSources& sources) {
    const auto report = [&](std::uint64_t done, std::uint64_t total, const std::string& what) {
        if (progress) progress(done, total, what);
    };
    const std::optional<CatalogEntry> entry = find_catalog_entry(home, id);
    const fs::path models = models_dir(home);
    const std::optional<fs::path> folder = model_folder(models, id);
    if (!entry || !folder) return fail(fmt::format("{} is not a brindlecast model (`brindlecast models` lists them)", id));
    if (!repair && model_installed(home, id)) return Json{{"already", true}};

    const std::string repo = text_or(*entry, "repo", "");
    const std::string name = text_or(*entry, "name", id);
    const net::HttpClient client = net::download_client(sources.test);
    auto listed = uses_hub(*entry) ? hub_listing(client, repo, sources) : mirror_listing(client, id, name, repo, sources);
    if (!listed) return fail(listed.error());
    Listing& listing = *listed;

    const std::vector<Json> files = wanted_files(std::move(listing.files), *entry);
    if (files.empty()) return fail(fmt::format("{} at {} has none of the files brindlecast needs", repo, listing.revision));
    std::uint64_t total = 0;
    for (const Json& f : files) total = add_sizes(total, listed_size(f));

    std::error_code ec;
    if (!fs::is_directory(models, ec))
        return fail(fmt::format("the models folder {} is not there: plug in its drive, or choose another place "
                                "(Models → Where the models are)",
                                models.string()));

    // Files left in staging by an interrupted run count as present below and are accepted when
    // their size matches, so a new run resumes.
    const fs::path staging = models / fmt::format(".{}.download", id);
    // A repair moves the installed folder back to staging after deleting its model.json, so an
    // interrupted repair never leaves a folder that reads as installed. An older staging folder is
    // removed first so the rename has its name free.
    if (repair && fs::is_directory(*folder, ec)) {
        fs::remove(*folder / "model.json", ec);
        if (fs::exists(fs::symlink_status(staging, ec))) {
            fs::remove_all(staging, ec);
            if (ec) return fail(platform::os_error(ec));
        }
        fs::rename(*folder, staging, ec);
        if (ec) return fail(fmt::format("{} (is it in use? stop the server first)", platform::os_error(ec)));
    }

    // Files already staged count by their listed size whatever their actual length; need is what
    // is left, never below 0.
    std::uint64_t present = 0;
    for (const Json& f : files)
        if (const std::string* p = json_string(f, "path"))
            if (auto target = staged_target(staging, *p); target && fs::is_regular_file(fs::symlink_status(*target, ec)))
                present = add_sizes(present, listed_size(f));
    const std::uint64_t need = total > present ? total - present : 0;
    // Free space must cover the need plus 5% plus 1 GB: a 4 GB need requires 5.2 GB free. An
    // unknown free space skips the check.
    if (const auto free = sources.free_space(models); free && *free < need + need / 20 + kSpaceMargin)
        return fail(fmt::format("{} needs {} more and the disk has {} free (Models → Space)", name, human_size(need),
                                human_size(*free)));

    // The log names the mirror when the file addresses start with its address, and otherwise names
    // the repo.
    const std::string source = listing.file_base.starts_with(sources.mirror) ? sources.mirror : repo;
    log_line(home, fmt::format("{} {}: {} files, {} from {} @ {}", repair ? "repairing" : "installing", id, files.size(),
                               human_size(total), source, listing.revision.substr(0, 12)));

    std::uint64_t finished = 0;
    Json manifest_files = Json::array();
    for (const Json& f : files) {
        const std::string* path = json_string(f, "path");
        if (!path) continue;  // nothing to name it by; no listing of ours has one
        const std::optional<fs::path> target = staged_target(staging, *path);
        if (!target) return fail(fmt::format("unsafe file name in {}: {}", repo, *path));
        const std::uint64_t size = listed_size(f);
        const std::optional<std::string> checksum = listed_checksum(f);

        bool accepted = false;
        // A staged file of the listed size is accepted as is on an install, or on a repair with no
        // checksum listed. On a repair with a checksum it is hashed, and if the hash differs it is
        // deleted and downloaded again.
        if (regular_file_of_size(*target, size)) {
            accepted = !repair || !checksum;
            if (!accepted) {
                report(finished, total, fmt::format("{}: checking {}", id, *path));
                auto digest = net::hash_file_sha256(*target);
                accepted = digest && net::same_digest(*digest, *checksum);
                if (!accepted) {
                    log_line(home, fmt::format("repair {}: {} was damaged; downloading it again", id, *path));
                    fs::remove(*target, ec);
                }
            }
        }
        if (!accepted) {
            const std::string what = fmt::format("{}: {}", id, *path);
            Status got = net::download_file(
                fmt::format("{}/{}", listing.file_base, encode_path(*path)), *target, checksum,
                [&](std::uint64_t n) { report(finished + n, total, what); }, sources.test);
            if (!got) return fail(got.error());
        }
        const std::uint64_t length = length_of(*target);
        // Both accepted and downloaded files must have exactly the listed length; a mismatch ends
        // the install and leaves staging in place for the next run.
        if (length != size) return fail(fmt::format("{}: {} bytes, expected {}", *path, length, size));
        finished += length;
        manifest_files.push_back(
            Json{{"path", *path}, {"size", size}, {"sha256", checksum ? Json(*checksum) : Json(nullptr)}});
    }

    std::set<std::string> keep;
    for (const Json& f : manifest_files) keep.insert(f["path"].get<std::string>());
    // Only a repair prunes staging, deleting what is neither model.json nor a file just listed,
    // such as files the old revision had.
    if (repair) remove_stray_files(staging, staging, keep);
    report(total, total, fmt::format("{}: done", id));

    // A clean or a removal may have run meanwhile: never call a model
    // installed with a file missing.
    for (const Json& f : manifest_files) {
        const std::string& path = f["path"].get_ref<const std::string&>();
        const std::uint64_t size = f["size"].get<std::uint64_t>();
        // Checks again that each listed file is a regular file of its listed size, since other
        // work on the models folder may have run during the download.
        if (const std::uint64_t length = length_of(staging / path); length != size || !fs::is_regular_file(staging / path, ec))
            return fail(fmt::format("{}: {} bytes, expected {}", path, length, size));
    }
    ModelManifest manifest = {{"id", std::string(id)},
                              {"repo", repo},
                              {"revision", listing.revision},
                              {"installedAt", utc_timestamp()},
                              {"files", std::move(manifest_files)}};
    // model.json is written last, and atomically, so a staging folder that holds it already has
    // every listed file.
    if (Status written = write_file_atomic(staging / "model.json", pretty_json(manifest)); !written)
        return fail(written.error());
    // Whatever now sits at the model's place, a folder or a link, is removed first so the rename
    // can take the name; a failure stops the install with staging intact.
    if (fs::exists(fs::symlink_status(*folder, ec))) {
        fs::remove_all(*folder, ec);
        if (ec) return fail(platform::os_error(ec));
    }
    fs::rename(staging, *folder, ec);
    if (ec) return fail(platform::os_error(ec));
    log_line(home, fmt::format("installed {}", id));
    return manifest;
}

}  // namespace bc
