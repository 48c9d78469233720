#include "models/catalog_refresh.hpp"

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "home/settings.hpp"
#include "json_text.hpp"
#include "net/http_client.hpp"
#include "site/site_client.hpp"

namespace bc {

namespace {

using namespace std::chrono_literals;

// The site's catalog body, read no further than the size bound.
Result<std::string> fetch_catalog() {
    net::ClientSettings settings;
    settings.connect_timeout = 10s;
    const net::HttpClient client(std::move(settings));
    net::Request request;
    request.url = site_base_url() + "/api/catalog";
    request.timeout = 20s;

    std::string body;
    bool too_large = false;
    net::StreamHandler handler;
    handler.on_head = [](const net::ResponseHead&) { return true; };
    handler.on_body = [&](std::string_view chunk) {
        if (chunk.size() > kMaxCatalogBytes - body.size()) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    net::StreamResult result = client.stream(request, handler);
    if (too_large) return fail(fmt::format("the catalog is larger than {} bytes", kMaxCatalogBytes));
    if (result.error) return fail(*result.error);
    if (!result.head) return fail("no answer");
    if (result.head->status >= 400 && result.head->status <= 599) return fail(net::status_text(result.head->status));
    return body;
}

Status write_catalog(const std::filesystem::path& home) {
    auto body = fetch_catalog();
    if (!body) return fail(body.error());
    auto parsed = parse_json(*body);
    if (!parsed) return fail(fmt::format("the catalog is not JSON: {}", parsed.error()));
    if (!parsed->is_array()) return fail("the catalog is not a list");
    if (Status written = write_file_atomic(HomeLayout{home}.catalog(), pretty_json(*parsed)); !written)
        return written;
    log_line(home, fmt::format("catalog: {} models from {}", parsed->size(), site_base_url()));
    return {};
}

}  // namespace

Status refresh_catalog(const std::filesystem::path& home) {
    Status outcome = write_catalog(home);
    if (!outcome) log_line(home, fmt::format("catalog: kept the last one ({})", outcome.error()));
    return outcome;
}

}  // namespace bc
