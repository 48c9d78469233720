/*
 * Frees disk space under the home, either one kind of leftover at a time or one whole model, and
 * gives back the bytes it measured before deleting. clean_space picks the paths by kind, then
 * measures and deletes each one through free_path and adds the sizes with add_sizes. The "unused"
 * kind goes through remove_model for each installed model that is not active, so that both the
 * model's folder and its download staging folder are removed. remove_model also takes a custom
 * model out of the `customModels` setting, but only when the model had no folder to delete. Each
 * clean writes one line to the log.
 */
#include "models/clean.hpp"

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "models/catalog.hpp"
#include "models/report.hpp"
#include "home/settings.hpp"
#include "models/space.hpp"
#include "platform/platform.hpp"

namespace bc {

namespace fs = std::filesystem;

std::uint64_t free_path(const fs::path& path) {
    const std::uint64_t size = folder_size(path);
    std::error_code ec;
    // remove_all takes a link away as a link, never what it points to.
    if (fs::is_directory(fs::status(path, ec))) fs::remove_all(path, ec);
    else fs::remove(path, ec);
    return size;
}

Result<std::uint64_t> clean_space(const fs::path& home, std::string_view kind) {
    const HomeLayout layout{home};
    std::uint64_t freed = 0;
    // Each leftover is measured and removed on its own, and the sizes are summed with add_sizes.
    if (kind == "partial") {
        for (const fs::path& p : partial_leftovers(home)) freed = add_sizes(freed, free_path(p));
    } else if (kind == "cache") {
        freed = free_path(layout.runtime() / "pip-cache");
    } else if (kind == "uploads") {
        freed = free_path(layout.uploads());
        // The uploads folder is created again, empty, once it has been removed; a failure here is
        // ignored.
        std::error_code ec;
        fs::create_directories(layout.uploads(), ec);
    } else if (kind == "runtime") {
        freed = free_path(layout.runtime() / "venv");
        freed = add_sizes(freed, free_path(layout.runtime() / "pip-cache"));
    } else if (kind == "unused") {
        const fs::path models = models_dir(home);
        for (const Json& entry : model_states(home)) {
            if (!json_true(entry, "installed") || json_true(entry, "active")) continue;
            const std::string id(json_text(entry, "id"));
            const auto folder = model_folder(models, id);
            // The size is measured before removal and only counted when remove_model succeeds, so
            // a folder that is in use adds nothing.
            const std::uint64_t size = folder ? folder_size(*folder) : 0;
            if (remove_model(home, id)) freed = add_sizes(freed, size);
        }
    } else {
        return fail("clean: partial, cache, uploads, runtime or unused");
    }
    log_line(home, fmt::format("space: cleaned {}, {} freed", kind, human_size(freed)));
    return freed;
}

Status remove_model(const fs::path& home, std::string_view id) {
    const auto entry = find_catalog_entry(home, id);
    const fs::path models = models_dir(home);
    const auto folder = model_folder(models, id);
    if (!entry || !folder) return fail(fmt::format("{} is not a brindlecast model", id));
    std::error_code ec;
    const bool existed = fs::exists(fs::status(*folder, ec));
    if (existed) {
        fs::remove_all(*folder, ec);
        if (ec) return fail(fmt::format("{} (is it in use? stop the server first)", platform::os_error(ec)));
    }
    // The staging folder is removed whether or not the model folder existed, and its error is not
    // checked.
    fs::remove_all(models / fmt::format(".{}.download", id), ec);
    // A model whose folder existed keeps its settings entry, so a custom model needs a second
    // removal, once it has no folder, to leave `customModels`.
    if (existed || !json_true(*entry, "custom")) return {};
    return update_settings(home, [&](Json& settings) {
        Json kept = Json::array();
        if (const Json* list = json_member(settings, "customModels"); list && list->is_array())
            for (const Json& e : *list)
                if (const std::string* eid = json_string(e, "id"); !eid || *eid != id) kept.push_back(e);
        settings["customModels"] = std::move(kept);
    });
}

}  // namespace bc
