#pragma once

#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace bc {

// `link on|off|status` on the running server; prints the link or "internet link: off".
Status run_link_command(const std::filesystem::path& home, std::string_view action);

}  // namespace bc
