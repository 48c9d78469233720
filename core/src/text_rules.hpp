#pragma once
// Small text rules used across the program, each written once.

#include <string>
#include <string_view>

namespace bc {

// Spaces and tabs off both ends (HTTP's optional white space).
std::string_view trim_blanks(std::string_view text);
// ASCII white space (space, tab, CR, LF, VT, FF) off both ends.
std::string_view trim_ascii_space(std::string_view text);
// A-Z to a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);
// Holds a byte below 32 (NUL, tab, line ends, ...) or DEL: never part of a path a caller gives.
bool has_control_character(std::string_view text);
inline constexpr std::string_view kControlCharacterText = "the path has a control character in it";
// Equal but for the case of A-Z.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace bc
