#pragma once
// A fresh home folder per test, removed afterwards.

#include <filesystem>
#include <string>

#include "home/settings.hpp"

namespace bc::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);  // value nullptr unsets
    ~ScopedEnv();

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Makes the settings exactly `settings`, the way the program's writers write them.
Status replace_settings(const std::filesystem::path& home, Json settings);

}  // namespace bc::testing
