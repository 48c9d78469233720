#pragma once
// models/ - the model catalog (built-in models, the site's catalog.json, the
// owner's customModels), the choice of the installed model per role
// (choice.*: read_model_snapshot holds the catalog, one install test per
// entry and each role's choice for an answer that asks many questions), the
// roles still missing a model, and the model report. Model ids name folders,
// so an id passes safe_model_id before it is joined to the models folder.
// catalog_refresh.*: one fetch of the site's list (at most 4 MiB; a failure
// keeps the last file) and the server's background loop around it. install.*:
// install_model (the mirror's latest.json or the hub's paged tree, each page
// checked against the allow-list; the space check; files gathered in
// ".<id>.download"; model.json written last, then the staging folder renamed
// into place); ModelSources holds the addresses tests point at stand-ins.
// space.*, clean.*, move.* (check_models_target compares by file identity;
// move_models_dir renames or copies through ".<name>.moving" and changes
// modelsDir last), folders.* (drive suggestions).
//
// The model catalog: the built-in models, then the site's models from
// `catalog.json`, then the owner's own models from the settings' `customModels`.
// Nothing is cached: every call reads both files again (or takes the settings
// its caller read), so a model added on the command line shows in a running
// server's next answer.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.hpp"
#include "result.hpp"

namespace bc {

namespace fs = std::filesystem;

// The jobs that need a model, in the order every list of roles is walked.
inline constexpr std::array<std::string_view, 5> kModelRoles = {"video", "image", "director", "select", "fill"};
bool is_model_role(std::string_view role);

// A model of the catalog: a plain JSON object whose members readers look up
// by key, each with its own default for a missing or mistyped member.
using CatalogEntry = Json;

inline constexpr std::size_t kMaxModelIdLength = 100;
// Ids name folders under the models folder: 1-100 ASCII letters, digits, ".",
// "-" or "_", not starting with "." (dot names are the program's working folders).
bool safe_model_id(std::string_view id);
// The model's folder under `models`, or nothing for an id that is not safe.
std::optional<fs::path> model_folder(const fs::path& models, std::string_view id);

// A model hub repository written owner/name, each part 1-96 ASCII letters,
// digits, "-", "_" or ".", not starting with ".".
bool valid_repo(std::string_view repo);

std::vector<CatalogEntry> builtin_catalog();

// Built-in entries (possibly updated by the site), new site entries, custom
// entries. Never fails: a source that cannot be read adds nothing.
std::vector<CatalogEntry> catalog_list(const fs::path& home);
// The same with the settings the caller already read.
std::vector<CatalogEntry> catalog_list(const fs::path& home, const Json& settings);
// The same on catalog.json's bytes the caller read (nothing: no such file).
std::vector<CatalogEntry> catalog_list_from(const std::optional<std::string>& site_text, const Json& settings);
// catalog.json's bytes, or nothing when it cannot be read.
std::optional<std::string> read_catalog_text(const fs::path& home);

// The first entry of the catalog whose `id` is this text.
std::optional<CatalogEntry> find_catalog_entry(const fs::path& home, std::string_view id);

// Adds a model from the hub for video, image or director to `customModels`,
// replacing an earlier custom entry of the same id; gives the new entry.
Result<CatalogEntry> add_custom_model(const fs::path& home, std::string_view repo, std::string_view role,
                                      std::string_view name);

}  // namespace bc
