#include "platform/python.hpp"

namespace bc::platform {

// The `py` launcher exists only on Windows.
std::vector<std::vector<std::string>> python_candidates() { return {{"python3"}, {"python"}}; }

std::filesystem::path venv_python(const std::filesystem::path& venv) { return venv / "bin" / "python"; }

}  // namespace bc::platform
