// Makes sure a server runs for a home, as the window's command does, then
// ends at once: tests see that the server outlives the process that started it.
//   ensure_server_helper HOME EXECUTABLE

#include <iostream>

#include "desktop/server_control.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: ensure_server_helper HOME EXECUTABLE\n";
        return 2;
    }
    auto address = bc::ensure_server(bc::real_server_effects(argv[1], std::filesystem::path(argv[2])));
    if (!address) {
        std::cout << "error: " << address.error() << "\n";
        return 1;
    }
    std::cout << *address << "\n";
    return 0;
}
