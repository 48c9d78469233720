/*
 * Moves the models folder to a new place one top-level entry at a time. check_models_target
 * refuses unsuitable targets without making anything. move_models_dir then measures the models,
 * checks free space when the target is on another volume, makes the target with its marker file,
 * records modelsMoveTo in the settings, and renames or copies each entry across. Copies go through
 * a dot-named staging entry in the target and are renamed into place only when complete, so a
 * stopped run leaves either a finished entry or a leftover that the next run clears. The settings
 * end with modelsDir naming the target, or without it for the default folder.
 */
#include "models/move.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "models/install.hpp"
#include "models/report.hpp"
#include "models/space.hpp"
#include "platform/drives.hpp"
#include "platform/platform.hpp"
#include "text_rules.hpp"

namespace bc {

namespace fs = std::filesystem;

namespace {

// Reads and writes in 8 MiB pieces (8 << 20 bytes), and progress is reported once per piece.
constexpr std::size_t kCopyBuffer = 8 << 20;
// Space a move across volumes must leave free beyond the models: 1'000'000'000 bytes, shown to the
// user as 1 GB.
constexpr std::uint64_t kMoveMargin = 1'000'000'000;
constexpr std::string_view kMarkerText = "brindlecast keeps its models here\n";

// fs::equivalent compares the files' identity; a path that does not exist gives an error, and any
// error counts as not the same.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The current folder under another name (a link, a bind mount, a ".."
// spelling) is found by the file's identity, not by its spelling.
bool same_or_inside(const fs::path& target, const fs::path& current, bool& inside) {
    std::error_code ec;
    // If the target cannot be canonicalised, its absolute spelling with "." and ".." folded is
    // used instead.
    fs::path p = fs::weakly_canonical(platform::absolute_path(target), ec);
    if (ec) p = platform::absolute_path(target).lexically_normal();
    inside = false;
    if (same_file(p, current)) return true;
    // Walks up from the target's parent to the root. Finding the current folder there means the
    // target lies inside it, which the caller refuses with its own message.
    for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
        if (same_file(up, current)) {
            inside = true;
            return false;
        }
        // The root is its own parent, so the walk stops there.
        if (up == up.parent_path()) break;
    }
    return false;
}

bool holds_model(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / "model.json", ec);
}

// Compared by spelling first, so a default folder that does not exist yet still matches, then by
// identity to catch links.
bool is_default_folder(const fs::path& home, const fs::path& path) {
    const fs::path def = HomeLayout{home}.default_models();
    return platform::absolute_path(path).lexically_normal() == platform::absolute_path(def).lexically_normal() ||
           same_file(path, def);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Adds each written piece to `done` and reports it under the file's name, so a tree copy shows one
// running total across all its files.
Status copy_file(const fs::path& from, const fs::path& to, std::uint64_t& done, std::uint64_t total,
                 const ProgressCallback& progress) {
    File in(std::fopen(from.c_str(), "rb"));
    if (!in) return fail(fmt::format("{}: {}", from.string(), platform::os_error(errno)));
    File out(std::fopen(to.c_str(), "wb"));
    if (!out) return fail(fmt::format("{}: {}", to.string(), platform::os_error(errno)));
    std::vector<char> buffer(kCopyBuffer);
    const std::string name = from.filename().string();
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        // fread returns 0 both at end of file and on an error; ferror tells them apart.
        if (n == 0) {
            if (std::ferror(in.get())) return fail(fmt::format("{}: {}", from.string(), platform::os_error(errno)));
            break;
        }
        if (std::fwrite(buffer.data(), 1, n, out.get()) != n)
            return fail(fmt::format("{}: {}", to.string(), platform::os_error(errno)));
        done += n;
        if (progress) progress(done, total, name);
    }
    // Flushed and synced before closing, so the bytes are on disk before the caller renames the
    // staging copy into place.
    if (std::fflush(out.get()) != 0 || ::fsync(fileno(out.get())) != 0)
        return fail(fmt::format("{}: {}", to.string(), platform::os_error(errno)));
    // release() hands the handle to fclose here, so the deleter does not close it a second time
    // and a failing close is reported.
    if (std::fclose(out.release()) != 0) return fail(fmt::format("{}: {}", to.string(), platform::os_error(errno)));
    return {};
}

// A file, a link or a folder, copied to `to`.
Status copy_entry(const fs::path& from, const fs::path& to, std::uint64_t& done, std::uint64_t total,
                  const ProgressCallback& progress) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec) return {};  // gone meanwhile: nothing to copy
    // A link is recreated as a link; the file it names is never copied.
    if (fs::is_symlink(st)) {
        fs::copy_symlink(from, to, ec);
        if (ec) return fail(fmt::format("{}: {}", to.string(), platform::os_error(ec)));
        return {};
    }
    if (fs::is_directory(st)) return copy_tree(from, to, done, total, progress);
    return copy_file(from, to, done, total, progress);
}

// The path itself when it exists, else its nearest parent that does.
fs::path nearest_existing(const fs::path& path) {
    std::error_code ec;
    // For a target /mnt/big/models/new where only /mnt/big exists, the loop drops one part at a
    // time and returns /mnt/big; if nothing on the way exists, the path itself comes back.
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
        if (fs::exists(p, ec)) return p;
        if (p == p.parent_path()) break;
    }
    return path;
}

// Canonical form with links resolved for the part that exists; on error, the absolute spelling
// with "." and ".." folded.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(platform::absolute_path(path), ec);
    return ec ? platform::absolute_path(path).lexically_normal() : p;
}

bool same_place(const fs::path& a, const fs::path& b) { return resolved(a) == resolved(b) || same_file(a, b); }

// `inner` is `outer` or lies below it, by spelling once links are resolved or by the files' identity.
bool within(const fs::path& inner, const fs::path& outer) {
    const fs::path in = resolved(inner);
    const fs::path out = resolved(outer);
    // Compares part by part: out /a/b and in /a/b/c agree on every part of out, so in lies within
    // it; /a/bc does not, since whole parts and not characters are compared.
    auto [o, i] = std::mismatch(out.begin(), out.end(), in.begin(), in.end());
    if (o == out.end()) return true;
    // Otherwise the inner path's parents are checked by identity, which catches an outer folder
    // reached under another name.
    for (fs::path up = in; !up.empty(); up = up.parent_path()) {
        if (same_file(up, outer)) return true;
        if (up == up.parent_path()) break;
    }
    return false;
}

// The folders the program itself empties or fills: models kept in one of
// them (or holding one) would be deleted or mixed up with their files.
Status apart_from_working_folders(const fs::path& home, const Json& settings, const fs::path& target) {
    const HomeLayout places{home};
    const struct {
        fs::path folder;
        const char* what;
    } working[] = {
        {places.uploads(), "the uploaded pictures' folder, which cleaning empties"},
        {places.runtime(), "the Python runtime's folder, which cleaning and set-up replace"},
        {places.logs(), "the logs folder"},
        {places.tools(), "the tools folder"},
        {outputs_dir(home, settings), "the outputs folder, where the results are kept"},
    };
    for (const auto& w : working) {
        // An empty path names no folder and is skipped, so within() is never asked about it.
        if (w.folder.empty()) continue;
        // Checked both ways: the target inside a working folder, and a working folder inside the
        // target.
        if (within(target, w.folder))
            return fail(fmt::format("{} is inside {}, {}: choose a folder outside it", target.string(),
                                    w.folder.string(), w.what));
        if (within(w.folder, target))
            return fail(fmt::format("{} holds {}, {}: choose a folder of its own for the models", target.string(),
                                    w.folder.string(), w.what));
    }
    return {};
}

// Makes the folder and its marker: only once every check has passed.
Status make_models_folder(const fs::path& target, std::string_view target_text) {
    std::error_code ec;
    // Makes every missing parent too; an existing folder is not an error.
    fs::create_directories(target, ec);
    if (ec) return fail(fmt::format("cannot make {}: {}", target_text, platform::os_error(ec)));
    // The marker stays with the models; the move skips it in the old folder and deletes it there
    // only at the end.
    File marker(std::fopen((target / kModelsMarker).c_str(), "wb"));
    if (!marker || std::fwrite(kMarkerText.data(), 1, kMarkerText.size(), marker.get()) != kMarkerText.size() ||
        std::fclose(marker.release()) != 0)
        return fail(fmt::format("cannot write in {}: {}", target_text, platform::os_error(errno)));
    return {};
}

}  // namespace

bool same_drive(const fs::path& a, const fs::path& b) { return platform::same_volume(a, b); }

Result<fs::path> check_models_target(const fs::path& home, std::string_view target_text) {
    // Reads the settings itself, then makes the same checks.
    return check_models_target(home, load_settings(home), target_text);
}

Result<fs::path> check_models_target(const fs::path& home, const Json& settings, std::string_view target_text) {
    // A NUL would cut the path short where the system reads it; other control characters are no one's folder.
    if (has_control_character(target_text)) return fail(std::string(kControlCharacterText));
    const fs::path target{std::string(target_text)};
    if (target_text.empty() || !target.is_absolute())
        return fail(fmt::format("give a full path, like {}", platform::example_full_path("brindlecast-models")));
    // While a move is unfinished only its own target is accepted, so running again finishes that
    // move rather than starting another.
    if (auto unfinished = unfinished_models_move(settings); unfinished && !same_place(target, *unfinished))
        return fail(fmt::format("{}: {} before choosing another folder", unfinished_move_text(*unfinished),
                                finish_move_text(*unfinished)));
    const fs::path current = models_dir(home, settings);
    bool inside = false;
    // Being the current folder and lying inside it are told apart by the flag same_or_inside sets.
    if (same_or_inside(target, current, inside)) return fail("the models are already there");
    if (inside) return fail("choose a folder outside the one the models are in now");
    if (Status apart = apart_from_working_folders(home, settings, target); !apart) return fail(apart.error());

    std::error_code ec;
    // symlink_status judges a link named as the target itself, not what it points at; a missing
    // target gives an error and passes this check.
    const fs::file_status st = fs::symlink_status(target, ec);
    if (!ec && fs::is_regular_file(st)) return fail(fmt::format("{} is a file", target_text));
    // A missing folder fails to open and the loop never runs, so a new path is accepted. Dot
    // entries and folders holding model.json are allowed, so the target of a stopped move, already
    // holding moved models and staging copies, passes again.
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.') || holds_model(it->path())) continue;
        return fail(fmt::format("{} has other files in it: choose an empty folder, or a new one (it is made for you)",
                                target_text));
    }
    return target;
}

std::string unfinished_move_text(const fs::path& target) {
    return fmt::format("a move to {} did not finish", target.string());
}

std::string finish_move_text(const fs::path& target) {
    return fmt::format("move the models to {} again to finish it", target.string());
}

Status copy_tree(const fs::path& source, const fs::path& destination, std::uint64_t& done, std::uint64_t total,
                 const ProgressCallback& progress) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return fail(fmt::format("{}: {}", destination.string(), platform::os_error(ec)));
    // Every entry is listed before any is copied; an error while listing ends the list there
    // rather than failing the copy.
    std::vector<fs::path> entries;
    fs::directory_iterator it(source, ec), end;
    if (ec) return fail(fmt::format("{}: {}", source.string(), platform::os_error(ec)));
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& e : entries)
        if (Status s = copy_entry(e, destination / e.filename(), done, total, progress); !s) return s;
    return {};
}

Status move_models_dir(const fs::path& home, std::string_view target_text, const ProgressCallback& progress) {
    const Json settings = load_settings(home);
    auto checked = check_models_target(home, settings, target_text);
    if (!checked) return fail(checked.error());
    const fs::path target = *checked;
    const fs::path current = models_dir(home, settings);

    // The old folder is listed once; the size, the moving and the clean-up below all work from
    // this list.
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::uint64_t total = 0;
    // Dot entries are not counted, since the loop below deletes them or leaves them rather than
    // moving them.
    for (const fs::path& e : entries)
        if (!e.filename().string().starts_with('.')) total = add_sizes(total, folder_size(e));

    // Measured where the target will be, so that a refused move has made nothing.
    const fs::path there = nearest_existing(target);
    // A move within one volume is done by renames and needs no new space, so the check is made
    // only across volumes.
    if (!same_drive(current, there)) {
        // Free space plus the bytes already in the target must reach total plus the margin: 30 GB
        // free, 15 GB already there and 40 GB to move gives 45 GB against 41 GB, so the move goes
        // on. An unknown free space skips the check.
        const std::uint64_t moved_already = unfinished_models_move(settings) ? folder_size(target) : 0;
        if (const auto free = free_disk_space(there);
            free && add_sizes(*free, moved_already) < add_sizes(total, kMoveMargin))
            return fail(fmt::format("the models take {} and {} has {} free; a move keeps {} GB spare beyond the "
                                    "models, so free some space there or choose another place",
                                    human_size(total), target_text, human_size(*free), kMoveMargin / 1'000'000'000));
    }
    // Made only after the space check, so a refused move leaves no folder behind.
    if (Status made = make_models_folder(target, target_text); !made) return made;
    // Written before anything moves: a move that stops part-way is known at the next start, and the
    // models it moved are looked for there until it is run again to its end.
    if (Status noted = update_settings(home, [&](Json& s) { s["modelsMoveTo"] = std::string(target_text); }); !noted)
        return noted;

    // `done` is shared by the report lambda and copy_file, so renamed and copied bytes add to one
    // total.
    std::uint64_t done = 0;
    const auto report = [&](const std::string& what) {
        if (progress) progress(done, total, what);
    };
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        // Dot entries of the old folder are not moved: leftovers are deleted, and the marker stays
        // until the end.
        if (name.starts_with('.')) {
            if (name != kModelsMarker) fs::remove_all(entry, ec);
            continue;
        }
        const fs::path destination = target / name;
        const std::uint64_t size = folder_size(entry);
        if (holds_model(destination)) {
            // Already moved by an earlier run; never delete the only copy.
            if (!same_file(entry, destination)) fs::remove_all(entry, ec);
            done += size;
            continue;
        }
        // A rename fails across volumes, among other reasons; any failure falls through to
        // copying.
        fs::rename(entry, destination, ec);
        if (!ec) {
            done += size;
            report(name);
            continue;
        }
        // An entry named flux is copied to .flux.moving in the target and renamed to flux only
        // when complete, so a half copy never holds model.json where the check above would take it
        // for moved.
        const fs::path staging = target / fmt::format(".{}.moving", name);
        // A staging copy left by a stopped run is deleted first, so the copy starts clean.
        fs::remove_all(staging, ec);
        if (Status copied = copy_entry(entry, staging, done, total, progress); !copied) return copied;
        fs::rename(staging, destination, ec);
        if (ec) return fail(fmt::format("{}: {}", destination.string(), platform::os_error(ec)));
        // The old copy is deleted only after the new one is in place; a failure here leaves both.
        fs::remove_all(entry, ec);
        if (ec)
            return fail(fmt::format("copied, but the old copy stays in {}: {}", entry.string(), platform::os_error(ec)));
        report(name);
    }

    // Removing the marker lets the old folder be empty; the default folder is kept even then.
    fs::remove(current / kModelsMarker, ec);
    if (!is_default_folder(home, current)) fs::remove(current, ec);  // only when it is empty now
    // A move to the default folder drops modelsDir so the default applies again; modelsMoveTo goes
    // either way, ending the unfinished move.
    const bool to_default = is_default_folder(home, target);
    return update_settings(home, [&](Json& settings) {
        settings.erase("modelsMoveTo");
        if (to_default) settings.erase("modelsDir");
        else settings["modelsDir"] = std::string(target_text);
    });
}

}  // namespace bc
