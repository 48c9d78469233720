#pragma once
// The one test that a file named by a relative path lies inside the outputs
// folder. Its bytes leave through the files route and publishing, so both
// use this test and a link that leads elsewhere counts as no file.

#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace bc {

// No empty part and no ".." between "/" or "\".
bool relative_parts_allowed(std::string_view rel);

// The regular file `rel` names inside `outputs`, once every link on the way
// is followed; "no such file" for anything else.
Result<std::filesystem::path> file_in_outputs(const std::filesystem::path& outputs, std::string_view rel);

}  // namespace bc
