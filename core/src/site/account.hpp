#pragma once

#include <filesystem>

#include "json_text.hpp"

namespace bc {

// {email, published} of the settings' site account, as stored; nulls when
// signed out. The account's token is never part of it.
Json site_account_summary(const std::filesystem::path& home);

}  // namespace bc
