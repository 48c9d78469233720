/*
 * Builds, writes and reads the entries of library.jsonl. library_entry flattens a job's params
 * into one object, with null for every member its kind of params lacks, and append_library_entry
 * writes that object as a single compact line. read_library parses each line on its own and drops
 * lines that fail to parse, that the viewer may not see, or whose file is gone. It returns what is
 * left, newest first.
 */
#include "jobs/library.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <variant>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "jobs/job_store.hpp"
#include "platform/platform.hpp"

namespace bc {

namespace {

// Turns an unset optional into JSON null, so every entry holds the same keys whatever its kind.
template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

// False when the entry has no text `file`; a file system error counts as absent, so an unreadable
// path drops the entry instead of throwing.
bool file_present(const std::filesystem::path& outputs, const Json& entry) {
    const std::string* file = json_string(entry, "file");
    if (!file) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(outputs / *file, ec);
}

}  // namespace

std::filesystem::path library_path(const std::filesystem::path& home) { return outputs_dir(home) / "library.jsonl"; }

Json library_entry(std::string_view file, std::string_view job, const Json& record, const JobParams& params,
                   const Json& image, const Json& plan, std::string_view created) {
    const CommonParams& common = common_params(params);
    const MovieParams* movie = movie_params(params);
    const auto* picture = std::get_if<PictureParams>(&params);
    const auto* scene = std::get_if<SceneParams>(&params);
    Json entry = Json::object();
    entry["kind"] = or_null(common.kind);
    entry["prompt"] = or_null(common.prompt);
    entry["seed"] = or_null(common.seed);
    entry["mode"] = movie ? or_null(movie->mode) : Json();
    entry["quality"] = movie ? or_null(movie->quality) : Json();
    entry["gait"] = movie ? or_null(movie->gait) : Json();
    entry["frames"] = movie ? or_null(movie->frames) : Json();
    entry["seconds"] = movie ? or_null(movie->seconds) : Json();
    // Only picture or scene params give a size; any other params leave width and height null.
    entry["width"] = picture ? or_null(picture->width) : scene ? or_null(scene->width) : Json();
    entry["height"] = picture ? or_null(picture->height) : scene ? or_null(scene->height) : Json();
    entry["file"] = file;
    entry["job"] = job;
    entry["created"] = created;
    entry["owner"] = json_member_or_null(record, "owner");
    entry["image"] = image;
    entry["plan"] = plan;
    return entry;
}

void append_library_entry(const std::filesystem::path& home, const Json& entry) {
    const auto path = library_path(home);
    Status added = platform::append_line(path, compact_json(entry) + "\n");
    if (!added) {
        const std::string* file = json_string(entry, "file");
        log_line(home, fmt::format("library: {} not listed: {}", file ? *file : "a result", added.error()));
    }
}

Json read_library(const std::filesystem::path& home, const Viewer& viewer) {
    const auto outputs = outputs_dir(home);
    const auto path = outputs / "library.jsonl";
    Json kept = Json::array();
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // `number` counts every line read, blank ones included, so the logged number matches the line
    // in the file.
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        // Strips a trailing CR so a line with CRLF endings still parses; empty lines are skipped
        // without a log.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        Result<Json> entry = parse_json(line);
        if (!entry) {
            log_line(home, fmt::format("library: line {} of {} skipped: {}", number, path.string(), entry.error()));
            continue;
        }
        if (!job_visible(*entry, viewer) || !file_present(outputs, *entry)) continue;
        kept.push_back(std::move(entry).value());
    }
    // Lines were read oldest first, so reversing puts the last appended entry first.
    std::reverse(kept.begin(), kept.end());
    return kept;
}

}  // namespace bc
