/*
 * Finds the cloudflared program, fetches it from a mirror when it is absent, and picks the
 * quick-tunnel address out of its output lines. find_cloudflared looks in the PATH folders first
 * and then in the home's tools folder, which is where download_cloudflared writes its file, so a
 * later search finds the downloaded copy. download_cloudflared reads the mirror's latest.json for
 * a version and for the SHA-256 of this system's file, then downloads, checks and marks the file
 * executable, in that order.
 */
#include "tunnel/cloudflared.hpp"

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "home/settings.hpp"
#include "json_text.hpp"
#include "net/clients.hpp"
#include "net/download.hpp"
#include "platform/platform.hpp"

namespace bc {

namespace fs = std::filesystem;

namespace {

// These are the characters an address may hold; the scan stops at the first other one, such as a
// space or a quote around the address in a log line.
bool address_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':';
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::string cloudflared_file_name() { return platform::program_file_name("cloudflared"); }

std::string cloudflared_mirror_name() {
    return platform::program_file_name(fmt::format("cloudflared-{}", platform::system_tag()));
}

std::optional<fs::path> find_cloudflared(const fs::path& home) {
    const std::string path = platform::env("PATH").value_or("");
    const std::string name = cloudflared_file_name();
    std::size_t start = 0;
    // The loop runs while start <= size so that the last entry is still visited. For "/a:/b" it
    // checks /a, then /b, and then start becomes 6 and the loop ends. An empty PATH gives one
    // empty entry, which is skipped.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        // An empty entry names no folder here: it would mean the server's working folder.
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / name;
            if (platform::is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    const fs::path kept = tools_dir(home) / name;
    // The kept copy only has to be a regular file, unlike the PATH entries, which must be
    // executable.
    if (is_file(kept)) return kept;
    return std::nullopt;
}

Result<fs::path> download_cloudflared(const fs::path& home, std::string_view mirror, const net::TestOverrides& test) {
    net::Request list;
    list.url = fmt::format("{}/tools/cloudflared/latest.json", mirror);
    auto answer = net::download_client(test).send(list);
    if (!answer) return fail(fmt::format("could not reach the download site for cloudflared: {}", answer.error()));
    // Statuses from 400 to 599 are refused; any other status goes on to read the body as JSON.
    if (answer->status >= 400 && answer->status <= 599)
        return fail(fmt::format("could not reach the download site for cloudflared: {}", net::status_text(answer->status)));
    auto versions = answer->json();
    if (!versions) return fail(versions.error());
    const std::string* version = json_string(*versions, "version");
    if (!version) return fail(std::string("no cloudflared version on the download site"));
    const std::string file = cloudflared_mirror_name();
    const Json* files = json_member(*versions, "files");
    const Json* entry = files ? json_member(*files, file) : nullptr;
    const std::string* sha256 = entry ? json_string(*entry, "sha256") : nullptr;
    if (!sha256) return fail(std::string("no cloudflared for this computer on the download site"));

    log_line(home, fmt::format("internet link: downloading cloudflared {}", *version));
    const fs::path target = tools_dir(home) / cloudflared_file_name();
    const std::string url = fmt::format("{}/tools/cloudflared/{}/{}", mirror, *version, file);
    // The progress callback ignores its count. The file is checked against the SHA-256 listed for
    // this system's file.
    if (Status got = net::download_file(url, target, *sha256, [](std::uint64_t) {}, test); !got)
        return fail(got.error());
    // A record for people who look; the program never reads it.
    (void)write_file_atomic(tools_dir(home) / "cloudflared.sha256", fmt::format("{}  {} {}\n", *sha256, file, *version));
    if (Status runnable = platform::make_executable(target); !runnable)
        return fail(fmt::format("could not start cloudflared: {}", runnable.error()));
    return target;
}

std::optional<std::string> tunnel_address_in(std::string_view line) {
    const std::size_t at = line.find("https://");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at;
    while (end < line.size() && address_char(line[end])) ++end;
    const std::string_view taken = line.substr(at, end - at);
    if (!taken.ends_with(kQuickTunnelSuffix)) return std::nullopt;
    return std::string(taken);
}

}  // namespace bc
