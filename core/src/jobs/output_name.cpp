/*
 * Derives where a result is written and removes movies the worker left half-written. output_slug
 * and output_relative_path build the day-folder path of a result, and unfinished_movie_name
 * recognises the worker's temporary ".part" names. One remover clears the leftovers of a single
 * result beside its output; the other scans every day folder.
 */
#include "jobs/output_name.hpp"

#include <fmt/format.h>

namespace bc {

std::string output_slug(const JobParams& params) {
    std::string source;
    const MovieParams* movie = movie_params(params);
    // A non-empty title wins, else the gait; with neither, `source` stays empty and the slug falls
    // back to "movie".
    if (const auto& title = common_params(params).title; title && !title->empty()) source = *title;
    else if (movie && movie->gait) source = *movie->gait;

    // Every byte of a character outside ASCII becomes a separator; runs of
    // separators collapse below, so one "-" per character or per byte is the same.
    std::string slug;
    std::string word;
    int words = 0;
    auto end_word = [&] {
        // Words after the sixth are dropped whole: "A b c d e f g" gives "a-b-c-d-e-f".
        if (!word.empty() && words < 6) {
            if (!slug.empty()) slug.push_back('-');
            slug += word;
            ++words;
        }
        word.clear();
    };
    for (char c : source) {
        if (c >= 'A' && c <= 'Z') word.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) word.push_back(c);
        else end_word();
    }
    end_word();
    return slug.empty() ? "movie" : slug;
}

std::string output_relative_path(std::string_view timestamp, std::string_view slug, std::string_view id,
                                 bool picture) {
    // Keeps the first ten characters of the timestamp, its date part, as the folder name.
    return fmt::format("{}/{}-{}.{}", timestamp.substr(0, 10), slug, id, picture ? "png" : "mp4");
}

bool unfinished_movie_name(std::string_view name) {
    constexpr std::string_view kEnd = ".part";
    constexpr std::size_t kHex = 12;
    // Trace ".clip.mp4.0123456789ab.part": strip ".part", require a '.' just before the last 12
    // characters and all 12 lower-case hex, strip them, then ".clip.mp4" must end in ".mp4".
    if (!name.starts_with('.') || !name.ends_with(kEnd)) return false;
    name.remove_suffix(kEnd.size());
    if (name.size() < kHex + 1 || name[name.size() - kHex - 1] != '.') return false;
    for (char c : name.substr(name.size() - kHex))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    name.remove_suffix(kHex + 1);
    // The leading dot and ".mp4" make five characters, so at least one character of name must sit
    // between them.
    return name.size() > 1 + 4 && name.ends_with(".mp4");
}

namespace {

bool day_folder_name(std::string_view name) {
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

}  // namespace

int remove_unfinished_movie(const std::filesystem::path& output) {
    namespace fs = std::filesystem;
    // Matching on this output's own name leaves the unfinished files of other results in the same
    // day folder alone.
    const std::string prefix = "." + output.filename().string() + ".";
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator file(output.parent_path(), ec), end; !ec && file != end; file.increment(ec)) {
        const std::string name = file->path().filename().string();
        if (!name.starts_with(prefix) || !unfinished_movie_name(name)) continue;
        std::error_code gone;
        // A failed remove is not counted and does not stop the scan.
        if (fs::remove(file->path(), gone)) ++removed;
    }
    return removed;
}

int remove_unfinished_movies(const std::filesystem::path& outputs) {
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator day(outputs, ec), end; !ec && day != end; day.increment(ec)) {
        // Only folders named like dddd-dd-dd are scanned; other entries of the outputs folder,
        // library.jsonl among them, are skipped.
        if (!day_folder_name(day->path().filename().string()) || !day->is_directory(ec)) continue;
        std::error_code inner;
        // An error inside one day folder ends the scan of that folder only; the outer loop goes on
        // to the next.
        for (fs::directory_iterator file(day->path(), inner); !inner && file != end; file.increment(inner)) {
            if (!unfinished_movie_name(file->path().filename().string()) || !file->is_regular_file(inner)) continue;
            std::error_code gone;
            if (fs::remove(file->path(), gone)) ++removed;
        }
    }
    return removed;
}

}  // namespace bc
