#pragma once
// The tunnel program: where it is found, how it is fetched from the maker's
// file mirror, and how its public address is told apart in its output.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "result.hpp"

namespace bc {

// The quick-tunnel service's domain: every tunnel address ends with it.
inline constexpr std::string_view kQuickTunnelSuffix = ".trycloudflare.com";

// The maker's file mirror, whose host is one that downloads come from.
inline constexpr std::string_view kFileMirror = "https://files.brindlecast.app";

// The program's file name here ("cloudflared"), and the mirror's name of the
// file for this system ("cloudflared-linux-amd64").
std::string cloudflared_file_name();
std::string cloudflared_mirror_name();

// The first executable file of that name in a PATH folder, else the one in
// the home's tools folder (any file), else nothing.
std::optional<std::filesystem::path> find_cloudflared(const std::filesystem::path& home);

// Downloads the mirror's latest version into the tools folder, checks its
// SHA-256, writes the record file beside it and marks it executable. Blocks.
Result<std::filesystem::path> download_cloudflared(const std::filesystem::path& home, std::string_view mirror,
                                                   const net::TestOverrides& test);

// The text from the line's first "https://" on, while it is letters, digits,
// "-", ".", "/" or ":", when it ends with the quick-tunnel suffix.
std::optional<std::string> tunnel_address_in(std::string_view line);

}  // namespace bc
