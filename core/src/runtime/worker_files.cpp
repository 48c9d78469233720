/*
 * Keeps the worker's Python files in the runtime folder equal to the ones carried in the
 * executable. write_worker_files rewrites only files whose bytes differ and collects the carried
 * paths and their folders as it goes. remove_unnamed_modules then deletes stray .py files from
 * each of those folders.
 */
#include "runtime/worker_files.hpp"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "platform/platform.hpp"

namespace bc {

namespace {

namespace fs = std::filesystem;

bool holds_exactly(const fs::path& path, std::string_view text) {
    std::optional<std::string> held = read_text_file(path);
    return held && *held == text;
}

// Python files of an older worker in `folder`: the runtime folder, or the package.
void remove_unnamed_modules(const fs::path& runtime, const fs::path& folder, const std::set<fs::path>& carried) {
    std::error_code ec;
    // An error while opening or advancing the listing ends the loop quietly, and removal errors
    // are ignored as well.
    for (auto it = fs::directory_iterator(runtime / folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        // Paths are compared relative to the runtime folder, as the carried set holds them; for
        // worker.py the folder is empty, so relative is just the file name.
        const fs::path relative = folder / it->path().filename();
        if (it->path().extension() != ".py" || carried.contains(relative)) continue;
        std::error_code gone;
        if (it->is_regular_file(gone)) fs::remove(it->path(), gone);  // one that stays is imported by no one
    }
}

}  // namespace

Status write_worker_files(const fs::path& home) {
    const auto runtime = HomeLayout{home}.runtime();
    std::set<fs::path> carried;
    std::set<fs::path> folders;
    for (const CarriedFile& f : worker_files()) {
        const fs::path relative(f.name);
        carried.insert(relative);
        folders.insert(relative.parent_path());
        const auto target = runtime / relative;
        if (holds_exactly(target, f.text)) continue;
        if (relative.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (ec) return fail(fmt::format("{}: {}", target.parent_path().string(), platform::os_error(ec)));
        }
        if (Status s = write_file_atomic(target, f.text); !s) return s;
    }
    for (const fs::path& folder : folders) remove_unnamed_modules(runtime, folder, carried);
    return {};
}

}  // namespace bc
