#pragma once
// The owner's account at the maker's site, kept in the settings' `site`
// object {email, published, token}: signing in and out, the summary the
// state shows, and the account's hosted GPU server. The calls that reach
// the site block: servers run them on their blocking pool.

#include <filesystem>
#include <string>
#include <string_view>

#include "json_text.hpp"
#include "result.hpp"

namespace bc {

// {email, published} of the settings' site account, as stored; nulls when
// signed out. The account's token is never part of it.
Json site_account_summary(const std::filesystem::path& home);
// The same from settings the caller already read.
Json site_account_from_settings(const Json& settings);

// Asks the site to mail a sign-in code to `email` (already trimmed).
Status send_sign_in_code(std::string_view email);

// Verifies the code and stores the account: the site's token, its e-mail (or
// the one typed), the published record kept. Gives the summary read back.
Result<Json> sign_in(const std::filesystem::path& home, std::string_view email, std::string_view code);

// Removes the whole `site` member, published record included.
Status sign_out(const std::filesystem::path& home);

struct GpuServer {
    std::string url;
    std::string key;
};

// The hosted GPU server the site reports for the signed-in account.
Result<GpuServer> site_gpu_server(const std::filesystem::path& home);

}  // namespace bc
