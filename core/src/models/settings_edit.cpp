/*
 * Loads settings.json, lets the caller's function change the object, and saves it back whole.
 */
#include "models/settings_edit.hpp"

#include "home/settings.hpp"

namespace bc {

Status edit_settings(const std::filesystem::path& home, const std::function<void(Json&)>& change) {
    Json settings = load_settings(home);
    change(settings);
    return save_settings(home, settings);
}

}  // namespace bc
