/*
 * Writes timestamped lines to the home's log, and logs how detached tasks ended.
 */
#include "home/log.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "home/home.hpp"
#include "platform/platform.hpp"

namespace bc {

void log_line(const std::filesystem::path& home, std::string_view message) {
    namespace fs = std::filesystem;
    const fs::path path = log_path(home);
    std::error_code ec;
    // A missing log has no size and is not rotated, and exactly 20,000,000 bytes is not yet past
    // the limit. A failed rename is ignored, and the line still goes to the usual path.
    if (auto size = fs::file_size(path, ec); !ec && size > kLogRotateBytes) {
        fs::path old = path;
        old += ".1";
        fs::rename(path, old, ec);
    }
    // One write in append mode, so lines of several processes never mix.
    std::string line = fmt::format("{} {}\n", utc_timestamp(), message);
    (void)platform::append_bytes(path, line, platform::Access::Private);
    if (!platform::env("BRINDLECAST_QUIET")) {
        std::string echo = fmt::format("{}\n", message);
        std::fwrite(echo.data(), 1, echo.size(), stderr);
        std::fflush(stderr);
    }
}

void log_task_end(const std::filesystem::path& home, std::string_view what, std::exception_ptr error) {
    // A task that ended normally leaves no line, and an exception not derived from std::exception
    // is logged as "an unknown error".
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log_line(home, fmt::format("{} ended: {}", what, e.what()));
    } catch (...) {
        log_line(home, fmt::format("{} ended: an unknown error", what));
    }
}

}  // namespace bc
