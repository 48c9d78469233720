/*
 * Builds the models part of the server's state from fresh reads of the home: whether each role has
 * a usable model and, for the owner, the model report, what is still missing and where the models
 * folder is.
 */
#include "models/state_view.hpp"

#include <system_error>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "models/choice.hpp"
#include "models/report.hpp"

namespace bc {

Json model_abilities(const std::filesystem::path& home) {
    const auto catalog = catalog_list(home);
    const Json settings = load_settings(home);
    const auto models = models_dir(home);
    // Each role asks choose_model with the same catalog, settings and folder; the "video" role
    // answers canFinal.
    auto can = [&](std::string_view role) { return choose_model(catalog, settings, models, role).has_value(); };
    return Json{{"canSelect", can("select")}, {"canFinal", can("video")}, {"canImage", can("image")},
                {"canDirect", can("director")}};
}

Json owner_models_state(const std::filesystem::path& home, bool runtime_ready) {
    Json ids = Json::array();
    std::uint64_t bytes = 0;
    for (const CatalogEntry& e : missing_models(home)) {
        const Json* id = json_member(e, "id");
        ids.push_back(id ? *id : Json(nullptr));
        // Each missing model adds its catalog approxBytes; an entry without a valid size adds 0.
        bytes = add_sizes(bytes, size_value(json_member(e, "approxBytes")).value_or(0));
    }
    const auto models = models_dir(home);
    std::error_code ec;
    const bool present = std::filesystem::is_directory(models, ec);
    // modelsChosen is true only when the settings name a models folder of their own.
    return Json{
        {"models", model_states(home)},
        {"missing", {{"runtime", !runtime_ready}, {"models", std::move(ids)}, {"bytes", bytes}}},
        {"modelsDir", models.string()},
        {"modelsChosen", json_string(load_settings(home), "modelsDir") != nullptr},
        {"modelsMissing", !present},
    };
}

}  // namespace bc
