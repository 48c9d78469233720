#include "models/folders.hpp"

#include "home/home.hpp"
#include "home/settings.hpp"

namespace bc {

std::vector<Json> models_folder_suggestions(const platform::DriveSources& sources) {
    std::vector<Json> out;
    for (const platform::Drive& d : platform::list_drives(sources)) {
        out.push_back(Json{{"free", d.free},
                           {"kind", d.kind},
                           {"label", replace_invalid_utf8(d.label)},
                           {"path", replace_invalid_utf8(d.path)},
                           {"suggest", replace_invalid_utf8(d.path + "brindlecast-models")},
                           {"total", d.total}});
    }
    return out;
}

std::vector<Json> models_folder_suggestions() { return models_folder_suggestions(platform::system_drive_sources()); }

Json models_folder_choices(const std::filesystem::path& home) {
    const Json settings = load_settings(home);
    return Json{{"chosen", json_string(settings, "modelsDir") != nullptr},
                {"current", replace_invalid_utf8(models_dir(home).string())},
                {"default", replace_invalid_utf8(HomeLayout{home}.default_models().string())},
                {"drives", models_folder_suggestions()}};
}

}  // namespace bc
