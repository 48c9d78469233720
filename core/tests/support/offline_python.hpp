#pragma once
// A computer without the internet for the runtime set-up: Debian's Python
// first on PATH as `python3`, a stand-in nvidia-smi, and pip held by its
// environment to a folder of stand-in wheels named like the real packages.

#include <filesystem>
#include <string>

#include "temp_home.hpp"

namespace bc::testing {

struct OfflinePythonOptions {
    bool gpu = false;
    const char* broken = nullptr;  // a distribution whose stand-in fails on import
};

class OfflinePython {
public:
    explicit OfflinePython(OfflinePythonOptions options = {});

    const std::filesystem::path& bin() const { return bin_; }
    const std::filesystem::path& wheels() const { return wheels_; }

private:
    TempDir root_;
    std::filesystem::path bin_ = root_.path() / "bin";
    std::filesystem::path wheels_ = root_.path() / "wheels";
    ScopedEnv path_;
    ScopedEnv no_index_{"PIP_NO_INDEX", "1"};
    ScopedEnv find_links_;
    ScopedEnv no_self_check_{"PIP_DISABLE_PIP_VERSION_CHECK", "1"};
    ScopedEnv no_config_{"PIP_CONFIG_FILE", "/dev/null"};
};

}  // namespace bc::testing
