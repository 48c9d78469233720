/*
 * Maps a relative name to a regular file inside the outputs folder. The name's parts are checked
 * first, then both paths are resolved with links followed, and every kind of refusal gives the
 * same "no such file".
 */
#include "home/outputs_file.hpp"

#include <algorithm>
#include <string>
#include <system_error>

namespace bc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSuchFile = "no such file";

bool inside(const fs::path& root, const fs::path& target) {
    // Compares whole path parts: the root must be a full prefix and the target longer, so the root
    // itself is not inside it.
    auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    return r == root.end() && t != target.end();
}

}  // namespace

bool relative_parts_allowed(std::string_view rel) {
    for (;;) {
        const std::size_t cut = rel.find_first_of("/\\");
        const std::string_view part = rel.substr(0, cut);
        // "a/b.png" passes; an empty name, a leading, doubled or trailing separator, or any ".."
        // part fails, while "." parts pass.
        if (part.empty() || part == "..") return false;
        if (cut == std::string_view::npos) return true;
        rel.remove_prefix(cut + 1);
    }
}

Result<fs::path> file_in_outputs(const fs::path& outputs, std::string_view rel) {
    if (!relative_parts_allowed(rel)) return fail(std::string(kNoSuchFile));
    std::error_code ec;
    const fs::path root = fs::canonical(outputs, ec);
    if (ec) return fail(std::string(kNoSuchFile));
    // Links are followed before the test, so none leads out of the folder.
    const fs::path target = fs::canonical(root / fs::path(std::string(rel)), ec);
    if (ec || !inside(root, target) || !fs::is_regular_file(target, ec)) return fail(std::string(kNoSuchFile));
    return target;
}

}  // namespace bc
