/*
 * TempDir makes a unique folder with mkdtemp and removes it recursively on destruction, ignoring
 * errors. ScopedEnv saves a variable's value and puts it back, or unsets it again.
 */
#include "temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bc::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string's own buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& path) {
    // A missing file reads as an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

Status replace_settings(const std::filesystem::path& home, Json settings) {
    return update_settings(home, [&](Json& s) { s = std::move(settings); });
}

}  // namespace bc::testing
