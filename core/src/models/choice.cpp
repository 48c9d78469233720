/*
 * Decides which installed catalog model serves each role. A model counts as installed when its
 * model.json is a regular file in the models folder. While a move of that folder is unfinished,
 * the move's target is used for a model that only the target holds. choose_index holds the
 * selection rule, shared by choose_model, which tests folders as it goes, and by
 * read_model_snapshot, which reads every manifest once and picks for all roles up front. use_model
 * records a pick in the settings' active map, and missing_models names each role's default entry
 * where nothing could be chosen.
 */
#include "models/choice.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"

namespace bc {

namespace {

bool has_role(const Json& entry, std::string_view role) {
    const std::string* r = json_string(entry, "role");
    return r && *r == role;
}

bool is_default(const Json& entry) {
    const Json* d = json_member(entry, "default");
    return d && d->is_boolean() && d->get<bool>();
}

// The install test: only a model.json that is a file counts (and is read: a pipe there would never end).
bool manifest_is_file(const std::optional<fs::path>& manifest) {
    std::error_code ec;
    // The error_code overload makes an unreadable path count as not installed instead of throwing.
    // A directory or other non-regular entry named model.json also fails.
    return manifest && fs::is_regular_file(*manifest, ec);
}

}  // namespace

bool installed_in(const fs::path& models, std::string_view id) { return manifest_is_file(manifest_path(models, id)); }

fs::path models_holding(const fs::path& models, const std::optional<fs::path>& moving_to, std::string_view id) {
    // During a move the old folder wins whenever it still holds the model. An id installed in
    // neither folder resolves to the old one.
    if (moving_to && !installed_in(models, id) && installed_in(*moving_to, id)) return *moving_to;
    return models;
}

bool model_installed(const fs::path& home, std::string_view id) {
    const Json settings = load_settings(home);
    return installed_in(models_holding(models_dir(home, settings), unfinished_models_move(settings), id), id);
}

namespace {

// The rule of model_for_job over entries whose install state `installed(i)` tells.
template <class Installed>
std::optional<std::size_t> choose_index(const std::vector<CatalogEntry>& catalog, const Json& settings,
                                        std::string_view role, Installed&& installed) {
    // Candidates keep catalog order: built-ins, then site entries, then custom ones. An entry
    // without a string id is never a candidate.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < catalog.size(); ++i)
        if (json_string(catalog[i], "id") && has_role(catalog[i], role) && installed(i)) candidates.push_back(i);
    if (candidates.empty()) return std::nullopt;

    const Json* active_map = json_member(settings, "active");
    const std::string* active = active_map ? json_string(*active_map, role) : nullptr;
    // The active pick wins only if it is an installed candidate of this role. An uninstalled or
    // unknown pick falls through to the rules below.
    if (active)
        for (std::size_t c : candidates)
            if (*json_string(catalog[c], "id") == *active) return c;
    // Of the selection models the later one draws the better edges.
    if (role == "select") return candidates.back();
    for (std::size_t c : candidates)
        if (is_default(catalog[c])) return c;
    // When no installed candidate is a default, the first in catalog order is used.
    return candidates.front();
}

std::size_t role_index(std::string_view role) {
    // Gives kModelRoles.size() for an unknown role; chosen_for checks the index against chosen's
    // size.
    return static_cast<std::size_t>(std::find(kModelRoles.begin(), kModelRoles.end(), role) - kModelRoles.begin());
}

}  // namespace

std::optional<ModelChoice> choose_model(const std::vector<CatalogEntry>& catalog, const Json& settings,
                                        const fs::path& models, std::string_view role) {
    const std::optional<fs::path> moving_to = unfinished_models_move(settings);
    // Both lambdas dereference the id. choose_index calls installed only after its string check
    // succeeds, and holding runs again only for the chosen index.
    auto holding = [&](std::size_t i) { return models_holding(models, moving_to, *json_string(catalog[i], "id")); };
    auto installed = [&](std::size_t i) { return installed_in(holding(i), *json_string(catalog[i], "id")); };
    std::optional<std::size_t> chosen = choose_index(catalog, settings, role, installed);
    if (!chosen) return std::nullopt;
    // The path points into the folder that actually holds the model, so a job started mid-move
    // reads it from the target when the old folder lacks it.
    return ModelChoice{catalog[*chosen], holding(*chosen) / *json_string(catalog[*chosen], "id")};
}

std::optional<ModelChoice> model_for_job(const fs::path& home, std::string_view role) {
    const Json settings = load_settings(home);
    return choose_model(catalog_list(home, settings), settings, models_dir(home, settings), role);
}

Status use_model(const fs::path& home, std::string_view id) {
    auto entry = find_catalog_entry(home, id);
    if (!entry) return fail(fmt::format("{} is not a brindlecast model", id));
    // model_installed loads the settings again for this test. The error uses the entry's name when
    // it has one.
    if (!model_installed(home, id)) {
        const std::string* name = json_string(*entry, "name");
        return fail(fmt::format("{} is not installed yet", name ? std::string_view(*name) : id));
    }
    const std::string* role = json_string(*entry, "role");
    return update_settings(home, [&](Json& settings) {
        // A non-object active value is replaced, so the member assignment below applies to an
        // object. An entry without a role string is recorded under the empty key.
        if (!settings["active"].is_object()) settings["active"] = Json::object();
        settings["active"][role ? *role : std::string()] = std::string(id);
    });
}

std::optional<fs::path> manifest_path(const fs::path& models, std::string_view id) {
    std::optional<fs::path> folder = model_folder(models, id);
    if (!folder) return std::nullopt;
    return *folder / "model.json";
}

ManifestFile read_manifest_at(const std::optional<fs::path>& manifest) {
    ManifestFile file;
    file.installed = manifest_is_file(manifest);
    // The text is read only when the install test passes. An unreadable file leaves installed true
    // with no text.
    if (file.installed) file.text = read_text_file(*manifest);
    return file;
}

ManifestFile read_manifest_file(const fs::path& models, std::string_view id) {
    return read_manifest_at(manifest_path(models, id));
}

ModelSnapshot read_model_snapshot(const fs::path& home, Json settings) {
    return read_model_snapshot(home, std::move(settings), read_catalog_text(home));
}

ModelSnapshot read_model_snapshot(const fs::path& home, Json settings, const std::optional<std::string>& catalog_text) {
    ModelSnapshot snap;
    snap.models = models_dir(home, settings);
    snap.moving_to = unfinished_models_move(settings);
    snap.catalog = catalog_list_from(catalog_text, settings);
    snap.settings = std::move(settings);
    // One look at each folder, however many roles and questions follow.
    snap.manifests.reserve(snap.catalog.size());
    for (const CatalogEntry& e : snap.catalog) {
        // Manifests line up with catalog indices: an entry without an id still gets an empty,
        // not-installed slot, so index i names the same entry in both.
        const std::string* id = json_string(e, "id");
        snap.manifests.push_back(id ? read_manifest_file(models_holding(snap.models, snap.moving_to, *id), *id)
                                    : ManifestFile{});
    }
    auto installed = [&snap](std::size_t i) { return snap.manifests[i].installed; };
    for (std::size_t r = 0; r < kModelRoles.size(); ++r)
        snap.chosen[r] = choose_index(snap.catalog, snap.settings, kModelRoles[r], installed);
    return snap;
}

const CatalogEntry* ModelSnapshot::chosen_for(std::string_view role) const {
    const std::size_t r = role_index(role);
    if (r >= chosen.size() || !chosen[r]) return nullptr;
    return &catalog[*chosen[r]];
}

std::vector<const CatalogEntry*> missing_models(const ModelSnapshot& snapshot) {
    std::vector<const CatalogEntry*> missing;
    for (std::size_t r = 0; r < kModelRoles.size(); ++r) {
        // A role with a chosen model is skipped. Otherwise the first default entry of that role is
        // named, and a role with no default entry adds nothing.
        if (snapshot.chosen[r]) continue;
        for (const CatalogEntry& e : snapshot.catalog)
            if (has_role(e, kModelRoles[r]) && is_default(e)) {
                missing.push_back(&e);
                break;
            }
    }
    return missing;
}

std::vector<CatalogEntry> missing_models(const fs::path& home) {
    const ModelSnapshot snapshot = read_model_snapshot(home, load_settings(home));
    std::vector<CatalogEntry> missing;
    // Copies the entries because the pointers point into the local snapshot, which is destroyed on
    // return.
    for (const CatalogEntry* e : missing_models(snapshot)) missing.push_back(*e);
    return missing;
}

}  // namespace bc
