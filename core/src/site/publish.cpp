/*
 * Publishes one picture or movie from the outputs folder. publish_file checks sign-in, the name
 * and its extension, then reads the file whole, at most kPublishLimit bytes. It PUTs the bytes to
 * the site's content endpoint with the title in the query. The address the site gives is then
 * recorded under the account's `published` object. All checks run before any network use, so a
 * refused name costs no upload.
 */
#include "site/publish.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "home/outputs_file.hpp"
#include "home/settings.hpp"
#include "net/form.hpp"
#include "site/site_client.hpp"
#include "text_rules.hpp"
#include "unicode_text.hpp"

namespace bc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNoSuchFile = "no such file";
constexpr std::size_t kTitleChars = 200;

// Reads the file into memory; every failure to find or read it is reported with the same
// kNoSuchFile text.
Result<std::string> read_limited(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return fail(std::string(kNoSuchFile));
    // Refused before reading, so an oversized file is never loaded.
    if (size > kPublishLimit) return fail(std::string("files over 95 MB cannot be published yet"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::string(kNoSuchFile));
    std::string bytes;
    bytes.reserve(size);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(std::string(kNoSuchFile));
    // The file may have grown since its size was read.
    if (bytes.size() > kPublishLimit) return fail(std::string("files over 95 MB cannot be published yet"));
    return bytes;
}

// Only a web address may come back to the page as a link.
bool web_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace

Result<std::string> publish_file(const fs::path& home, std::string_view file, std::string_view title) {
    auto token = site_token(home);
    if (!token) return fail(fmt::format("sign in to {} first", kSiteName));
    if (has_control_character(file)) return fail(std::string(kControlCharacterText));
    if (!relative_parts_allowed(file)) return fail(std::string(kNoSuchFile));
    const fs::path outputs = outputs_dir(home);
    std::string content_type;
    // The extension test is case-sensitive: "clip.MP4" is refused like any other type.
    if (file.ends_with(".mp4")) content_type = "video/mp4";
    else if (file.ends_with(".png")) content_type = "image/png";
    else return fail(std::string("only pictures and movies can be published"));

    auto path = file_in_outputs(outputs, file);
    if (!path) return fail(path.error());
    auto bytes = read_limited(*path);
    if (!bytes) return fail(bytes.error());

    net::Request request;
    request.method = "PUT";
    // The title is cut to its first 200 characters and form-encoded into the query, so the body
    // can stay the raw file bytes.
    request.url = fmt::format("{}/api/content?title={}", site_base_url(), net::form_encode(first_chars(title, kTitleChars)));
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
    request.headers.emplace_back("Content-Type", content_type);
    request.body = std::move(bytes).value();
    request.timeout = 600s;
    auto sent = site_client().send(request);
    if (!sent) return fail(not_reachable(sent.error()));
    auto answer = read_site_answer(*sent);
    if (!answer) return fail(answer.error());
    const std::string* url = json_string(*answer, "url");
    if (!url || !web_address(*url)) return fail(fmt::format("{} did not send the address", kSiteName));

    // Under the library's own spelling ("d/./a.png" is "d/a.png"), which is how the card looks it up.
    const std::string recorded = fs::path(std::string(file)).lexically_normal().generic_string();
    Status saved = update_settings(home, [&](Json& settings) -> Status {
        Json& site = settings["site"];
        // Creates the `site` and `published` objects when they are missing or of another type, so
        // the record is written even if the settings changed during the upload.
        if (!site.is_object()) site = Json::object();
        Json& published = site["published"];
        if (!published.is_object()) published = Json::object();
        // Publishing the same file again overwrites its address.
        published[recorded] = *url;
        return {};
    });
    if (!saved) return fail(saved.error());
    log_line(home, fmt::format("published {}: {}", recorded, *url));
    return *url;
}

}  // namespace bc
