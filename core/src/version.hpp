#pragma once

namespace bc {

inline constexpr const char* kAppName = "brindlecast";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr int kBuild = 10;
// What `--version` and the banner show.
inline constexpr const char* kVersionText = "0.1.0 (build 10)";

}  // namespace bc
