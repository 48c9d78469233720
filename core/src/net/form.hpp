#pragma once
// The form encoding of the URL standard (application/x-www-form-urlencoded),
// for queries that we build from decoded pairs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bc::net {

// Letters, digits and "*-._" stay; a space becomes "+"; every other byte is %XX.
std::string form_encode(std::string_view text);

// "name=value" pairs joined by "&", in the order given.
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace bc::net
