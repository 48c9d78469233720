#pragma once
// Downloads into a staging file beside the target ("<name>.part"), resumed
// from the bytes already there, checked by SHA-256 when the caller knows the
// digest, and renamed over the target only then. The target is never touched
// otherwise.

#include <filesystem>
#include <optional>
#include <string>

#include "net/http_client.hpp"
#include "progress.hpp"
#include "result.hpp"

namespace bc::net {

namespace fs = std::filesystem;

// Blocking: returns when the transfer has ended, so a server runs it on its
// blocking pool. `progress` gets the staging file's size after every piece
// written. `test` is for tests only. A failed call can be repeated: it resumes.
Status download_file(const std::string& url, const fs::path& target,
                     const std::optional<std::string>& expected_sha256, const ByteCallback& progress,
                     const TestOverrides& test = {});

// The target's full file name with ".part" appended, in the same folder.
fs::path staging_path(const fs::path& target);

// The SHA-256 of the whole file as 64 lowercase hex digits, read in 1 MiB
// pieces. Blocking; the body of the asynchronous file_sha256.
Result<std::string> hash_file_sha256(const fs::path& path);

// Same length and equal but for the case of ASCII letters.
bool same_digest(std::string_view computed, std::string_view expected);

}  // namespace bc::net
