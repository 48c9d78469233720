#include "offline_python.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "stand_ins.hpp"

namespace bc::testing {

OfflinePython::OfflinePython(OfflinePythonOptions options)
    : path_("PATH", fmt::format("{}:/usr/bin:/bin", (root_.path() / "bin").string()).c_str()),
      find_links_("PIP_FIND_LINKS", (root_.path() / "wheels").c_str()) {
    std::filesystem::create_directories(bin_);
    std::string make = fmt::format("/usr/bin/python3 '{}/core/tests/support/make_stand_in_wheels.py' '{}'", SOURCE_DIR,
                                   wheels_.string());
    if (options.broken) make += fmt::format(" --broken {}", options.broken);
    // A failed wheel build throws, so no test runs against a half-filled wheels folder.
    if (std::system(make.c_str()) != 0) throw std::runtime_error("could not build the stand-in wheels");
    // A wrapper, not a link, so the environment records /usr/bin as its home.
    write_script(bin_ / "python3", "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
    write_script(bin_ / "nvidia-smi", options.gpu ? "#!/bin/sh\necho 'GPU 0: stand-in'\n"
                                                  : "#!/bin/sh\necho 'no devices' >&2\nexit 6\n");
}

}  // namespace bc::testing
