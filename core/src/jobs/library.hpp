#pragma once
// The list of results: library.jsonl in the outputs folder, one compact JSON
// object (a LibraryEntry) per line, only ever appended to. A reader skips a
// line that is not JSON (one cut short, edited by hand, or still being
// written) and keeps every other.

#include <filesystem>
#include <string_view>

#include "home/viewer.hpp"
#include "jobs/job_params.hpp"
#include "json_text.hpp"

namespace bc {

std::filesystem::path library_path(const std::filesystem::path& home);

// LibraryEntry: {file, job, created, owner, image, plan} and the params'
// kind, mode, quality, gait, frames, seconds, prompt, seed, width and height
// (null when missing, or not of their kind). `owner` comes from the job record.
Json library_entry(std::string_view file, std::string_view job, const Json& record, const JobParams& params,
                   const Json& image, const Json& plan, std::string_view created);

// Adds the entry as one line, or nothing; a failure is logged and not
// reported, since the result itself is there all the same.
void append_library_entry(const std::filesystem::path& home, const Json& entry);

// The entries `viewer` may see (the owner all, a key only its own) whose
// file still exists, last line first. Lines that are not JSON are logged.
Json read_library(const std::filesystem::path& home, const Viewer& viewer);

}  // namespace bc
