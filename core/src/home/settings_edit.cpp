/*
 * Serializes this process's read-change-save of settings through one static mutex, loading afresh
 * each time and saving only after `change` succeeds.
 */
#include "home/settings_edit.hpp"

#include <mutex>

#include "home/settings.hpp"

namespace bc {

Status edit_settings(const std::filesystem::path& home, const std::function<Status(Json&)>& change) {
    static std::mutex writer;
    std::lock_guard lock(writer);
    Json settings = load_settings(home);
    if (Status s = change(settings); !s) return s;
    return save_settings(home, settings);
}

}  // namespace bc
