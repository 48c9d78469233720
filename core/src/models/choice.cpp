#include "models/choice.hpp"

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

}  // namespace

bool installed_in(const fs::path& models, std::string_view id) {
    auto folder = model_folder(models, id);
    std::error_code ec;
    return folder && fs::is_regular_file(*folder / "model.json", ec);
}

bool model_installed(const fs::path& home, std::string_view id) { return installed_in(models_dir(home), id); }

std::optional<ModelChoice> choose_model(const std::vector<CatalogEntry>& catalog, const Json& settings,
                                        const fs::path& models, std::string_view role) {
    std::vector<const CatalogEntry*> candidates;
    for (const CatalogEntry& e : catalog) {
        const std::string* id = json_string(e, "id");
        if (id && has_role(e, role) && installed_in(models, *id)) candidates.push_back(&e);
    }
    if (candidates.empty()) return std::nullopt;

    const CatalogEntry* chosen = nullptr;
    const Json* active_map = json_member(settings, "active");
    const std::string* active = active_map ? json_string(*active_map, role) : nullptr;
    if (active)
        for (const CatalogEntry* c : candidates)
            if (*json_string(*c, "id") == *active) { chosen = c; break; }
    // Of the selection models the later one draws the better edges.
    if (!chosen && role == "select") chosen = candidates.back();
    if (!chosen)
        for (const CatalogEntry* c : candidates)
            if (is_default(*c)) { chosen = c; break; }
    if (!chosen) chosen = candidates.front();
    return ModelChoice{*chosen, models / *json_string(*chosen, "id")};
}

std::optional<ModelChoice> model_for_job(const fs::path& home, std::string_view role) {
    return choose_model(catalog_list(home), load_settings(home), models_dir(home), role);
}

Status use_model(const fs::path& home, std::string_view id) {
    auto entry = find_catalog_entry(home, id);
    if (!entry) return fail(fmt::format("{} is not a brindlecast model", id));
    if (!model_installed(home, id)) {
        const std::string* name = json_string(*entry, "name");
        return fail(fmt::format("{} is not installed yet", name ? std::string_view(*name) : id));
    }
    const std::string* role = json_string(*entry, "role");
    return update_settings(home, [&](Json& settings) {
        if (!settings["active"].is_object()) settings["active"] = Json::object();
        settings["active"][role ? *role : std::string()] = std::string(id);
    });
}

std::vector<CatalogEntry> missing_models(const fs::path& home) {
    const std::vector<CatalogEntry> catalog = catalog_list(home);
    const Json settings = load_settings(home);
    const fs::path models = models_dir(home);
    std::vector<CatalogEntry> missing;
    for (std::string_view role : kModelRoles) {
        if (choose_model(catalog, settings, models, role)) continue;
        for (const CatalogEntry& e : catalog)
            if (has_role(e, role) && is_default(e)) {
                missing.push_back(e);
                break;
            }
    }
    return missing;
}

}  // namespace bc
