#pragma once
// The one writer and reader of the program's whole-file stores: settings.json,
// token, catalog.json, jobs.json, the worker's files, uploads, and every cache
// kept beside them (such as a picture's analysis files).
//
// The rule for a store that holds JSON: a file that cannot be read or does
// not parse is never written over nor moved by the program. Readers report it
// (`read_json_file` names the file and where it broke) and go on without it;
// writers refuse with that same text until a person mends or removes the
// file. A new store follows it by reading through `read_json_file` before it
// writes through `write_file_atomic`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json_text.hpp"
#include "platform/platform.hpp"
#include "result.hpp"

namespace bc {

namespace fs = std::filesystem;

// Writes under a sibling name (extension replaced by "tmp" and the process
// id), flushes it to the disk, renames it over the target and flushes the
// folder, so a power cut leaves the old file or the new one, never an empty
// one. Writers of one target in this process take turns, so they never share
// the temporary file. Files are private to this user unless asked otherwise.
Status write_file_atomic(const fs::path& target, std::string_view bytes,
                         platform::Access access = platform::Access::Private);

// Removes from `folder` (not below it) the temporary files of writes that
// never finished: "<name>.tmp<process id>" of a process that no longer runs.
// A write in progress in a running process keeps its file.
void remove_unfinished_writes(const fs::path& folder);

// The JSON value a store file holds; nothing when the file does not exist.
// Anything else that keeps it from being read gives an error of the form
// "{path} does not parse (line 3, column 1: ...); mend it or move it away".
Result<std::optional<Json>> read_json_file(const fs::path& path);
// The same in two steps, for a reader that keeps the bytes it parsed: the
// file's bytes (nothing when it does not exist), then the value they hold.
Result<std::optional<std::string>> read_store_text(const fs::path& path);
Result<std::optional<Json>> parse_store_text(const fs::path& path, const Result<std::optional<std::string>>& text);

// The error text for a store file that exists but is not what its store
// keeps (for example an array where an object belongs).
std::string damaged_file_text(const fs::path& path, std::string_view why);

}  // namespace bc
