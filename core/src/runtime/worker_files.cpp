#include "runtime/worker_files.hpp"


#include "home/home.hpp"
#include "home/settings.hpp"

namespace bc {

namespace carried {
extern const std::string_view worker_py;
extern const std::string_view motion_py;
extern const std::string_view scene_py;
extern const std::string_view requirements_txt;
}  // namespace carried

const std::array<CarriedFile, 4>& worker_files() {
    static const std::array<CarriedFile, 4> files{{
        {"worker.py", carried::worker_py},
        {"motion.py", carried::motion_py},
        {"scene.py", carried::scene_py},
        {"requirements.txt", carried::requirements_txt},
    }};
    return files;
}

namespace {

bool holds_exactly(const std::filesystem::path& path, std::string_view text) {
    std::optional<std::string> held = read_text_file(path);
    return held && *held == text;
}

}  // namespace

Status write_worker_files(const std::filesystem::path& home) {
    const auto runtime = HomeLayout{home}.runtime();
    for (const CarriedFile& f : worker_files()) {
        const auto target = runtime / f.name;
        if (holds_exactly(target, f.text)) continue;
        if (Status s = write_file_atomic(target, f.text); !s) return s;
    }
    return {};
}

}  // namespace bc
