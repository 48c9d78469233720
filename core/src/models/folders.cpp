/*
 * Suggests a place for the models folder on each drive the platform lists, and sums up the
 * current, default and chosen folder for the settings screen. On the drive that holds the user's
 * home (the drive path that is the longest prefix of that home), the suggestion goes inside the
 * home and not at the drive's root. All paths and labels pass through replace_invalid_utf8 before
 * they go into the JSON.
 */
#include "models/folders.hpp"

#include <optional>
#include <string>

#include "home/home.hpp"
#include "home/settings.hpp"

namespace bc {

namespace {

constexpr std::string_view kSuggestedName = "brindlecast-models";

// The drive that holds the user's own folder: the longest drive path it lies under.
std::optional<std::string> home_drive(const std::vector<platform::Drive>& drives,
                                      const std::optional<std::filesystem::path>& user_home) {
    if (!user_home) return std::nullopt;
    // Drive paths end in a separator, since they are joined straight to the folder name below. The
    // added slash lets a home that is a drive path itself match that drive, and it stops drive
    // "/home/u/" from matching home "/home/user".
    const std::string home = (user_home->string().ends_with('/') ? user_home->string() : user_home->string() + "/");
    std::optional<std::string> best;
    for (const platform::Drive& d : drives)
        if (home.starts_with(d.path) && (!best || d.path.size() > best->size())) best = d.path;
    return best;
}

}  // namespace

std::vector<Json> models_folder_suggestions(const platform::DriveSources& sources) {
    std::vector<Json> out;
    const std::vector<platform::Drive> drives = platform::list_drives(sources);
    const std::optional<std::string> home = home_drive(drives, sources.user_home);
    for (const platform::Drive& d : drives) {
        // A user can make no folder at the root of the system's drive, only in their own.
        const std::string suggest = home && d.path == *home
                                        ? (*sources.user_home / std::string(kSuggestedName)).string()
                                        : d.path + std::string(kSuggestedName);
        out.push_back(Json{{"free", d.free},
                           {"kind", d.kind},
                           {"label", replace_invalid_utf8(d.label)},
                           {"path", replace_invalid_utf8(d.path)},
                           {"suggest", replace_invalid_utf8(suggest)},
                           {"total", d.total}});
    }
    return out;
}

std::vector<Json> models_folder_suggestions() { return models_folder_suggestions(platform::system_drive_sources()); }

Json models_folder_choices(const std::filesystem::path& home) {
    const Json settings = load_settings(home);
    // "chosen" is true only when the settings hold `modelsDir` as a string; "current" is what
    // models_dir resolves, which may be the default.
    return Json{{"chosen", json_string(settings, "modelsDir") != nullptr},
                {"current", replace_invalid_utf8(models_dir(home).string())},
                {"default", replace_invalid_utf8(HomeLayout{home}.default_models().string())},
                {"drives", models_folder_suggestions()}};
}

}  // namespace bc
