#include <cstdio>
#include <cstring>

#include "version.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", bc::kAppName, bc::kVersionText);
        return 0;
    }
    std::printf("%s %s\n", bc::kAppName, bc::kVersionText);
    return 0;
}
