/*
 * Decides who sent a request. The owner token counts only on a request made on this computer, and
 * it is compared in constant time for a given length. Failing that, an access key from the header
 * or the query is matched against the stored keys, and the stored name becomes the caller;
 * anything else is nobody. Routes for result files also accept an HMAC of the owner token, again
 * only locally. The refuse helpers turn the outcome into a 403 or a 401 reply.
 */
#include "server/caller.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "home/settings.hpp"
#include "http/replies.hpp"
#include "server/app_state.hpp"
#include "sha256.hpp"

namespace bc {

namespace {

// Same time for every text of a given length: only the length is compared early.
bool same_secret(std::string_view a, std::string_view b) {
    // The length can show through this early return; the contents cannot, because CRYPTO_memcmp
    // takes the same time whichever bytes differ.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "localhost:7542" -> "localhost", "[::1]:7542" -> "[::1]"; "[::1]" stays whole.
std::string_view host_without_port(std::string_view host) {
    // Example: "[::1]:7542" has its last colon at 5 and the tail "7542" is all digits, giving
    // "[::1]"; in "[::1]" the last colon is at 2 and the tail "1]" has a non-digit, so the host
    // stays whole. A trailing colon also cuts, because all_of is true for an empty tail.
    std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos) return host;
    std::string_view tail = host.substr(colon + 1);
    if (!std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) return host;
    return host.substr(0, colon);
}

bool loopback_peer(const asio::ip::address& address) {
    // Any 127.x.x.x address counts as loopback, not only 127.0.0.1.
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    // A v4 address in v6 form (::ffff:127.0.0.1) does not count.
    return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace

Viewer Caller::viewer() const { return kind == Kind::Owner ? Viewer::owner() : Viewer::key(name); }

std::string header_text(const Headers& headers, const Query& query, std::string_view header,
                        std::string_view member) {
    // The header is preferred; the query is read only when the header is absent or is not visible
    // text.
    if (const std::string* value = headers.find(header); value && visible_text(*value)) return *value;
    if (auto it = query.find(member); it != query.end()) return it->second;
    return {};
}

bool is_local_request(const asio::ip::tcp::endpoint& peer, const Headers& headers) {
    if (!loopback_peer(peer.address())) return false;
    const std::string* host = headers.find("host");
    // A missing or non-visible Host gives an empty cut, which matches none of the three names and
    // so refuses.
    std::string_view cut = host && visible_text(*host) ? host_without_port(*host) : std::string_view();
    if (cut != "localhost" && cut != "127.0.0.1" && cut != "[::1]") return false;
    // Any forwarding header, whatever its value, marks the request as relayed by a proxy that may
    // itself connect from loopback.
    for (std::string_view forwarded : {"cf-connecting-ip", "x-forwarded-for", "forwarded"})
        if (headers.has(forwarded)) return false;
    return true;
}

Caller authenticate_request(const AppState& state, const asio::ip::tcp::endpoint& peer, const Headers& headers,
                            const Query& query) {
    std::string token = header_text(headers, query, "x-bc-token", "t");
    // An empty token never opens the owner, and a wrong or non-local token does not fail here; it
    // falls through to the key check.
    if (!token.empty() && is_local_request(peer, headers) && same_secret(token, state.token))
        return Caller{Caller::Kind::Owner, {}};

    std::string key = header_text(headers, query, "x-bc-key", "k");
    if (key.empty()) return {};
    // The first stored entry whose key matches decides; entries without a string key are skipped.
    for (const Json& stored : list_access_keys(state.home)) {
        const std::string* text = json_string(stored, "key");
        if (!text || !same_secret(*text, key)) continue;
        // A key named like the owner (stored by hand: no writer gives that name) opens nothing.
        const std::string* name = json_string(stored, "name");
        // A matched entry that has no name, or the owner's name, refuses at once instead of trying
        // later entries.
        if (!name || *name == kOwnerName) return {};
        return Caller{Caller::Kind::Key, *name};
    }
    return {};
}

std::string files_token(std::string_view owner_token) {
    // The result is fixed for a given owner token, so copied links keep working until that token
    // changes.
    return hmac_sha256_hex(owner_token, "brindlecast result files");
}

Caller authenticate_files_request(const AppState& state, const asio::ip::tcp::endpoint& peer,
                                  const Headers& headers, const Query& query) {
    Caller caller = authenticate_request(state, peer, headers, query);
    if (!caller.nobody()) return caller;
    // Only the query's t is tried here, and only after normal authentication found nobody.
    auto t = query.find("t");
    if (t != query.end() && is_local_request(peer, headers) && same_secret(t->second, files_token(state.token)))
        return Caller{Caller::Kind::Owner, {}};
    return caller;
}

std::optional<Response> refuse_unless_owner(const Caller& caller) {
    if (caller.owner()) return std::nullopt;
    return error_reply(403, kOwnerOnlyText);
}

std::optional<Response> refuse_nobody(const Caller& caller) {
    if (!caller.nobody()) return std::nullopt;
    return error_reply(401, kKeyNeededText);
}

}  // namespace bc
