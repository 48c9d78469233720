#pragma once
// Who sent a request: the owner (the owner token, from this computer), the
// holder of an access key, or nobody.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "http/http.hpp"
#include "home/viewer.hpp"

namespace bc {

struct AppState;

struct Caller {
    enum class Kind { Nobody, Owner, Key };
    Kind kind = Kind::Nobody;
    std::string name;  // the key's name, for Key

    bool owner() const { return kind == Kind::Owner; }
    bool nobody() const { return kind == Kind::Nobody; }
    // Whose jobs and results the caller sees.
    Viewer viewer() const;
};

inline constexpr std::string_view kOwnerOnlyText = "only on this computer (the owner)";
inline constexpr std::string_view kKeyNeededText = "an access key is needed";

// The header's value when present and visible text (even empty), else the
// query member's, else the empty text.
std::string header_text(const Headers& headers, const Query& query, std::string_view header,
                        std::string_view member);

// Straight from this computer: a loopback peer, a Host of localhost,
// 127.0.0.1 or [::1], and no forwarding header.
bool is_local_request(const asio::ip::tcp::endpoint& peer, const Headers& headers);

// The credential that links a person may copy carry (`t=` on /api/files):
// derived from the owner token, it opens result files and nothing else.
std::string files_token(std::string_view owner_token);

// Reads settings.json only when the request carries a key.
Caller authenticate_request(const AppState& state, const asio::ip::tcp::endpoint& peer, const Headers& headers,
                            const Query& query);

// Result files only: also the owner by the files token in `t`, from this computer.
Caller authenticate_files_request(const AppState& state, const asio::ip::tcp::endpoint& peer,
                                  const Headers& headers, const Query& query);

// The refusals handlers give right after authenticating: 403 for an
// owner-only route, 401 for a shared route; nothing when the caller may pass.
std::optional<Response> refuse_unless_owner(const Caller& caller);
std::optional<Response> refuse_nobody(const Caller& caller);

}  // namespace bc
