/*
 * Resolves the home folder and its fixed places, checks that the home can be written, and picks
 * the models and outputs folders from the settings. The rest are small shared helpers: random hex
 * ids, UTC timestamps, readable sizes and whole-file reads.
 */
#include "home/home.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "home/settings.hpp"
#include "json_text.hpp"
#include "platform/platform.hpp"
#include "sha256.hpp"

namespace bc {

fs::path home_dir() {
    fs::path home;
    // An empty BRINDLECAST_HOME counts as unset.
    if (auto v = platform::env("BRINDLECAST_HOME"); v && !v->empty()) {
        home = *v;
    } else if (auto data = platform::local_app_data_dir()) {
        home = *data / "brindlecast";
    } else {
        home = fs::path(".") / "brindlecast";
    }
    home = platform::absolute_path(home);
    // The home holds the owner token, keys, prompts and pictures: only its
    // user may look inside, even when the folder was made looser before.
    platform::make_dir(home, platform::Access::Private);
    // Each call applies private access to the five subfolders as well as to the home itself.
    for (const char* sub : {"models", "runtime", "uploads", "logs", "tools"})
        platform::make_dir(home / sub, platform::Access::Private);
    return home;
}

Status usable_home(const fs::path& home) {
    std::error_code ec;
    if (!fs::is_directory(home, ec))
        return fail(fmt::format("the home {} is not a folder; point --home or BRINDLECAST_HOME at a folder",
                                home.string()));
    // The process id in the name keeps processes that check the same home from touching one
    // another's probe file.
    const fs::path probe = home / fmt::format(".write-test{}", platform::process_id());
    Status written = platform::write_new_file(probe, {}, platform::Access::Private);
    // The probe file is removed whatever the write gave, and a failed removal is ignored.
    fs::remove(probe, ec);
    if (!written)
        return fail(fmt::format("the home {} cannot be written to ({})", home.string(), written.error()));
    return {};
}

fs::path models_dir(const fs::path& home) { return models_dir(home, load_settings(home)); }

std::optional<fs::path> chosen_models_dir(const Json& settings) {
    if (const std::string* dir = json_string(settings, "modelsDir"); dir && !dir->empty()) return fs::path(*dir);
    return std::nullopt;
}

std::optional<fs::path> unfinished_models_move(const Json& settings) {
    if (const std::string* to = json_string(settings, "modelsMoveTo"); to && !to->empty()) return fs::path(*to);
    return std::nullopt;
}

fs::path models_dir(const fs::path& home, const Json& settings) {
    // A chosen folder is given back as it is and never created; only the default one in the home
    // is created.
    if (auto chosen = chosen_models_dir(settings)) return *chosen;
    fs::path models = HomeLayout{home}.default_models();
    platform::make_dir(models, platform::Access::Private);
    return models;
}

fs::path outputs_dir(const fs::path& home) { return outputs_dir(home, load_settings(home)); }

fs::path outputs_dir(const fs::path& home, const Json& settings) {
    fs::path out;
    // Any string counts, even an empty one, which gives an empty path that nothing creates; a
    // non-string value falls through to the Documents folder.
    if (const std::string* dir = json_string(settings, "outputs")) out = *dir;
    else if (auto docs = platform::documents_dir()) out = *docs / "brindlecast";
    else out = home / "outputs";
    if (!out.empty()) platform::make_dir(out, platform::Access::Normal);
    return out;
}

fs::path uploads_dir(const fs::path& home) { return HomeLayout{home}.uploads(); }
fs::path tools_dir(const fs::path& home) { return HomeLayout{home}.tools(); }
fs::path log_path(const fs::path& home) { return HomeLayout{home}.log(); }

std::string random_hex(std::size_t n) { return hex_lower(platform::random_bytes(n)); }

std::string format_utc(std::uint64_t secs) {
    std::int64_t days = static_cast<std::int64_t>(secs / 86400);
    std::uint64_t rem = secs % 86400;
    // Days to civil date over 400-year eras, counting from 0000-03-01.
    days += 719468;
    std::int64_t era = days / 146097;
    std::int64_t doe = days - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rem / 3600, rem / 60 % 60, rem % 60);
}

std::string utc_timestamp() { return format_utc(platform::unix_seconds_now()); }

std::string human_size(std::uint64_t bytes) {
    const double x = static_cast<double>(bytes);
    // fmt rounds the shown digits to nearest, ties to even, as the sizes need.
    if (bytes >= 1'000'000'000) return fmt::format("{:.1f} GB", x / 1e9);
    if (bytes >= 1'000'000) return fmt::format("{:.0f} MB", x / 1e6);
    if (bytes >= 1'000) return fmt::format("{:.0f} kB", x / 1e3);
    return fmt::format("{} B", bytes);
}

std::optional<std::string> read_text_file(const fs::path& path) {
    // Binary mode keeps line endings as they are, and an empty file gives an empty string, not
    // nothing.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(s).str();
}

}  // namespace bc
