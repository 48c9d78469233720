#pragma once
// Which installed model each job uses, making a model the choice of its role,
// and the roles that still lack one. Every call that takes the home reads the
// catalog, the settings and the model folders again; one answer that asks
// many questions reads them once into a ModelSnapshot.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalog.hpp"
#include "result.hpp"

namespace bc {

namespace fs = std::filesystem;

struct ModelChoice {
    CatalogEntry entry;
    fs::path folder;  // the folder holding it (models_holding) joined with the entry's id
};

// True when the model's folder holds `model.json` as a file.
bool model_installed(const fs::path& home, std::string_view id);

// The model the settings' `active` names for the role when it is installed;
// else for "select" the last installed one, for the others the first installed
// default, else the first installed. Nothing when none of the role is installed.
std::optional<ModelChoice> model_for_job(const fs::path& home, std::string_view role);

// The same rule on a catalog, settings and models folder the caller already holds.
std::optional<ModelChoice> choose_model(const std::vector<CatalogEntry>& catalog, const Json& settings,
                                        const fs::path& models, std::string_view role);
bool installed_in(const fs::path& models, std::string_view id);
// The folder that holds model `id`: the models folder, or the target of an
// unfinished move (`moving_to`) once the model is there and not here.
fs::path models_holding(const fs::path& models, const std::optional<fs::path>& moving_to, std::string_view id);

// Makes an installed catalog model the choice of its role in the settings.
Status use_model(const fs::path& home, std::string_view id);

// For each role without a usable model, in role order, its default entry.
std::vector<CatalogEntry> missing_models(const fs::path& home);

// A model folder's model.json as one look found it.
struct ManifestFile {
    bool installed = false;           // installed_in: it is a file
    std::optional<std::string> text;  // its bytes, when they could be read
    bool operator==(const ManifestFile&) const = default;
};
ManifestFile read_manifest_file(const fs::path& models, std::string_view id);
// Where a model's model.json would be, nothing for an id that names no folder;
// read_manifest_at(manifest_path(models, id)) is read_manifest_file(models, id).
std::optional<fs::path> manifest_path(const fs::path& models, std::string_view id);
ManifestFile read_manifest_at(const std::optional<fs::path>& manifest);

// The settings, the catalog, which of its models are installed and the
// choice of each role, as one look at the home found them.
struct ModelSnapshot {
    Json settings;
    fs::path models;  // models_dir
    std::optional<fs::path> moving_to;  // unfinished_models_move
    std::vector<CatalogEntry> catalog;
    std::vector<ManifestFile> manifests;  // per catalog entry, by its id
    // Per role, in kModelRoles order: the catalog index of the model jobs use.
    std::array<std::optional<std::size_t>, kModelRoles.size()> chosen;

    const CatalogEntry* chosen_for(std::string_view role) const;
};

// Reads the catalog and the model folders once, with settings the caller read.
ModelSnapshot read_model_snapshot(const fs::path& home, Json settings);
// The same on catalog.json's bytes the caller read.
ModelSnapshot read_model_snapshot(const fs::path& home, Json settings, const std::optional<std::string>& catalog_text);

// missing_models on a snapshot: entries of its catalog.
std::vector<const CatalogEntry*> missing_models(const ModelSnapshot& snapshot);

}  // namespace bc
