#pragma once
// Installing and repairing a catalog model: the file list from the maker's
// file mirror (or the model hub), a space check, the files gathered in the
// staging folder ".<id>.download" with resume and SHA-256, `model.json`
// written last and the staging folder renamed into place.
//
//   not there -> being gathered (staging folder) -> installed (model.json)
//
// Blocking from start to end: servers run it on their blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "json_text.hpp"
#include "net/http_client.hpp"
#include "progress.hpp"
#include "result.hpp"

namespace bc {

namespace fs = std::filesystem;

inline constexpr std::string_view kMirrorBase = "https://files.brindlecast.app";
inline constexpr std::string_view kHubBase = "https://huggingface.co";

// Bytes this user may still write on the volume that holds `path`.
std::optional<std::uint64_t> free_disk_space(const fs::path& path);

// Where installs come from. The program always uses the defaults; tests point
// the addresses at stand-ins (the allow-list still applies) and inject free space.
struct ModelSources {
    std::string mirror{kMirrorBase};
    std::string hub{kHubBase};
    net::TestOverrides test;
    std::function<std::optional<std::uint64_t>(const fs::path&)> free_space = free_disk_space;
};

// `model.json`: {files: [{path, sha256, size}], id, installedAt, repo, revision}.
using ModelManifest = Json;

// The manifest written, or {"already": true} for an installed model without
// repair. Failures are the user's sentence; what stays on disk lets a
// second run pick up where this one stopped.
Result<Json> install_model(const fs::path& home, std::string_view id, bool repair, const ProgressCallback& progress,
                           const ModelSources& sources = {});

// Deletes every file under `folder` whose path relative to `base` is not in
// `keep` (and is not model.json), and the folders this empties. Links are
// deleted as links, never entered.
void remove_stray_files(const fs::path& base, const fs::path& folder, const std::set<std::string>& keep);

// The address of the next page named by a `link` header, if any.
std::optional<std::string> next_page_address(std::string_view link);

// A listed path that may be joined to the staging folder: relative, no
// empty, "." or ".." part, no backslash.
bool safe_file_name(std::string_view path);

// The path with each part percent-encoded, parts joined by "/".
std::string encode_path(std::string_view path);

}  // namespace bc
