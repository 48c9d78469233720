#pragma once
// Where this system keeps a Python: the commands that may start one, and a
// virtual environment's interpreter.

#include <filesystem>
#include <string>
#include <vector>

namespace bc::platform {

// Each a program and its leading arguments, in the order they are tried.
std::vector<std::vector<std::string>> python_candidates();

// The interpreter inside the virtual environment folder `venv`.
std::filesystem::path venv_python(const std::filesystem::path& venv);

}  // namespace bc::platform
