/*
 * Runs the disk-side subcommands in this process against the home folder. Each run_ function gets
 * a report or makes a change through the models code, turns the result into text with one of the
 * listing functions, and prints it in one flushed write. The listings read the JSON as they find
 * it: a missing or wrongly typed member prints as an empty text or a zero size, not as an error.
 * Only run_models_dir_command checks for a running server before it acts.
 */
#include "cli/disk_commands.hpp"

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "cli/progress.hpp"
#include "net/server_client.hpp"
#include "home/home.hpp"
#include "models/catalog.hpp"
#include "models/clean.hpp"
#include "models/folders.hpp"
#include "models/move.hpp"
#include "models/report.hpp"
#include "models/space.hpp"
#include "unicode_text.hpp"

namespace bc {

namespace {

// A missing member, or one that is not a size, counts as 0 bytes, so the column always shows a
// size.
std::string size_text(const Json& object, std::string_view key) {
    return human_size(size_value(json_member(object, key)).value_or(0));
}

// Flushed at once, so the text is out before any work that follows it.
void print(const std::string& text) {
    std::cout << text;
    std::cout.flush();
}

}  // namespace

std::string models_listing(const Json& report) {
    std::string out;
    // Every role in kModelRoles gets its heading, in that order, even when the report is not an
    // array or has no model of that role.
    for (std::string_view role : kModelRoles) {
        out += fmt::format("{}:\n", role);
        if (!report.is_array()) continue;
        for (const Json& e : report) {
            if (!e.is_object() || json_text(e, "role") != role) continue;
            // active wins over installed, so an entry marked both shows "in use". An entry marked
            // neither leaves the column blank, still padded to 10.
            const std::string_view mark = json_true(e, "active") ? "in use" : json_true(e, "installed") ? "installed" : "";
            // Columns: the id padded to 20, the mark padded to 10, the size right-aligned in 9,
            // then the name.
            out += fmt::format("  {} {} {}  {}\n", pad_right(json_text(e, "id"), 20), pad_right(mark, 10),
                               pad_left(size_text(e, "bytes"), 9), json_text(e, "name"));
        }
    }
    return out;
}

std::string space_listing(const Json& report) {
    const auto free = size_value(json_member(report, "free"));
    // A free size that is missing or unreadable prints as "unknown", unlike the other rows, which
    // fall back to 0.
    std::string out = fmt::format("free on this disk: {}\n", free ? human_size(*free) : "unknown");
    if (const Json* models = json_member(report, "models"); models && models->is_array())
        for (const Json& m : *models)
            out += fmt::format("  {}  model {}{}\n", pad_left(size_text(m, "bytes"), 9), json_text(m, "id"),
                               json_true(m, "active") ? " (in use)" : "");
    // These five totals print in this order whether or not the report has them; a missing one
    // reads as 0.
    const std::pair<const char*, const char*> rows[] = {{"partial", "unfinished downloads"},
                                                        {"runtime", "Python runtime"},
                                                        {"cache", "Python download cache"},
                                                        {"uploads", "pictures people started from"},
                                                        {"outputs", "your videos and pictures"}};
    for (const auto& [key, label] : rows) out += fmt::format("  {}  {}\n", pad_left(size_text(report, key), 9), label);
    return out;
}

std::string drives_listing(const std::string& current, const std::vector<Json>& drives) {
    // The current folder goes on its own line, with each suggestion indented under it.
    std::string out = current + "\n";
    for (const Json& d : drives)
        out += fmt::format("  {} {} free  {}\n", pad_right(json_text(d, "path"), 24), pad_left(size_text(d, "free"), 9),
                           json_text(d, "label"));
    return out;
}

Status run_models_command(const std::filesystem::path& home) {
    print(models_listing(model_states(home)));
    return {};
}

Status run_remove_command(const std::filesystem::path& home, std::string_view model) {
    // A failed removal returns its status unchanged and prints nothing.
    if (Status s = remove_model(home, model); !s) return s;
    print(fmt::format("removed {}\n", model));
    return {};
}

Status run_space_command(const std::filesystem::path& home) {
    print(space_listing(space_report(home)));
    return {};
}

Status run_clean_command(const std::filesystem::path& home, std::string_view what) {
    auto freed = clean_space(home, what);
    // The error is wrapped into a Status. On success, the freed byte count is printed in human
    // form.
    if (!freed) return fail(freed.error());
    print(fmt::format("freed {}\n", human_size(*freed)));
    return {};
}

Status run_models_dir_command(const std::filesystem::path& home, const std::optional<std::string>& path) {
    if (!path) {
        // Only a listing, with no move, so a running server does not matter here.
        print(drives_listing(models_dir(home).string(), models_folder_suggestions()));
        return {};
    }
    // Any answer from server_health refuses the move before anything is touched.
    if (server_health(home))
        return fail("a brindlecast server is running: move the models from its page (Models → Where the models are), "
                    "or stop it first (brindlecast stop)");
    // The move reports through print_progress on the standard error stream. A failed move returns
    // its status as it is, and the closing line is not printed.
    if (Status moved = move_models_dir(home, *path, print_progress); !moved) return moved;
    // The leading line end closes a progress line that a terminal may have left open.
    print(fmt::format("\nthe models are now in {}\n", *path));
    return {};
}

}  // namespace bc
