/*
 * Measures what the program keeps on disk. folder_size walks a tree with its own stack, skipping
 * links and counting unreadable entries as 0. partial_leftovers finds the dot-named entries of the
 * models folder and the .moving copies an unfinished move left in its target. space_report adds
 * these up, lists the installed models from the model report, and gives the free space and the
 * sizes of the runtime, cache, uploads and outputs folders.
 */
#include "models/space.hpp"

#include <vector>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "models/install.hpp"
#include "models/report.hpp"

namespace bc {

namespace fs = std::filesystem;

std::uint64_t folder_size(const fs::path& path) {
    std::uint64_t total = 0;
    std::vector<fs::path> folders;
    // Files add their size at once; folders are pushed for later, so the walk needs no recursion.
    const auto measure = [&](const fs::path& p) {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(p, ec);
        if (ec || fs::is_symlink(st)) return;
        if (fs::is_directory(st)) {
            folders.push_back(p);
            return;
        }
        const auto size = fs::file_size(p, ec);
        if (!ec) total = add_sizes(total, size);
    };
    measure(path);
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        // A folder that cannot be opened adds nothing, and the walk goes on.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) measure(it->path());
    }
    return total;
}

std::vector<fs::path> partial_leftovers(const fs::path& home) {
    const Json settings = load_settings(home);
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(models_dir(home, settings), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Every entry whose name starts with a dot counts, file or folder.
        if (!name.empty() && name.front() == '.') found.push_back(it->path());
    }
    // In the target of an unfinished move only entries named .<name>.moving count; its other dot
    // entries are left out.
    if (auto moving_to = unfinished_models_move(settings)) {
        ec.clear();
        for (fs::directory_iterator it(*moving_to, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with('.') && name.ends_with(".moving")) found.push_back(it->path());
        }
    }
    return found;
}

SpaceReport space_report(const fs::path& home) {
    std::uint64_t partial = 0;
    for (const fs::path& p : partial_leftovers(home)) partial = add_sizes(partial, folder_size(p));

    Json rows = Json::array();
    for (const Json& entry : model_states(home)) {
        // Only installed models get a row, holding five of the report's members.
        if (!json_true(entry, "installed")) continue;
        Json row = Json::object();
        for (const char* key : {"active", "bytes", "id", "name", "role"}) row[key] = json_member_or_null(entry, key);
        rows.push_back(std::move(row));
    }

    // A free space that cannot be measured is given as null.
    const auto free = free_disk_space(models_dir(home));
    const HomeLayout layout{home};
    return SpaceReport{
        {"partial", partial},
        {"models", std::move(rows)},
        {"free", free ? Json(*free) : Json(nullptr)},
        {"runtime", folder_size(layout.runtime() / "venv")},
        {"cache", folder_size(layout.runtime() / "pip-cache")},
        {"uploads", folder_size(layout.uploads())},
        {"outputs", folder_size(outputs_dir(home))},
        {"home", replace_invalid_utf8(home.string())},
    };
}

}  // namespace bc
