#pragma once
// Which installed model each job uses, making a model the choice of its role,
// and the roles that still lack one. Every call reads the catalog, the
// settings and the model folders again.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "models/catalog.hpp"
#include "result.hpp"

namespace bc {

namespace fs = std::filesystem;

struct ModelChoice {
    CatalogEntry entry;
    fs::path folder;  // the models folder joined with the entry's id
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

// Makes an installed catalog model the choice of its role in the settings.
Status use_model(const fs::path& home, std::string_view id);

// For each role without a usable model, in role order, its default entry.
std::vector<CatalogEntry> missing_models(const fs::path& home);

}  // namespace bc
