/*
 * Lets programs on this computer call the local server over loopback HTTP. Each call rebuilds the
 * address from the home's server port and sends through local_http_client(). server_request adds
 * the owner token and turns the answer into JSON or an error text, and server_health only checks
 * that the listener is this program.
 */
#include "net/server_client.hpp"

#include <fmt/format.h>

#include "home/server_record.hpp"
#include "home/settings.hpp"
#include "net/clients.hpp"

namespace bc {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr auto kHealthTimeout = std::chrono::seconds(2);

Json body_or_null(const net::Response& r) {
    auto parsed = r.json();
    return parsed ? std::move(parsed).value() : Json();
}

}  // namespace

std::string local_server_url(const std::filesystem::path& home) {
    return fmt::format("http://127.0.0.1:{}", server_port(home));
}

Result<Json> server_request(const std::filesystem::path& home, std::string_view method, std::string_view path,
                            const std::optional<Json>& body) {
    const std::string url = local_server_url(home) + std::string(path);
    // json_request sets method, url and content type only when there is a body; without one, a
    // default Request gets the method and url here instead.
    net::Request request = body ? net::json_request(std::string(method), url, *body) : net::Request{};
    if (!body) {
        request.method = std::string(method);
        request.url = url;
    }
    request.headers.emplace_back("x-bc-token", owner_token(home));
    request.timeout = kRequestTimeout;
    auto answer = net::local_http_client().send(request);
    if (!answer) return fail(fmt::format("the server is not answering ({})", answer.error()));
    Json json = body_or_null(*answer);
    if (answer->status >= 200 && answer->status <= 299) return json;
    // Outside 2xx the server's own "error" string is used; a body that is not JSON, or lacks that
    // field, gives the generic text.
    if (const std::string* error = json_string(json, "error")) return fail(*error);
    return fail("the server refused");
}

std::optional<Json> server_health(const std::filesystem::path& home) {
    net::Request request;
    request.url = local_server_url(home) + "/api/health";
    request.timeout = kHealthTimeout;
    auto answer = net::local_http_client().send(request);
    if (!answer) return std::nullopt;
    auto json = answer->json();
    if (!json) return std::nullopt;
    const std::string* app = json_string(*json, "app");
    // The status is not looked at: any answer whose JSON names this program counts, and a
    // different listener on the port gives nothing.
    if (!app || *app != "brindlecast") return std::nullopt;
    return std::move(json).value();
}

}  // namespace bc
