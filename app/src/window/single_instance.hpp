#pragma once
// Finding the window already running for this user. With a session bus the
// application id names it there (GApplication's own guard); without one a
// local socket of ours, which only one process can hold, does the same for
// each home folder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <gio/gio.h>

#include "result.hpp"

namespace bc {

bool session_bus_available();

// The process that owns a name on the session bus.
std::optional<std::int64_t> bus_name_owner_process(const char* name);

class LocalGuard {
public:
    // The guard for the first window; none when another window of this user
    // holds it, which is then asked to come forward; an error when neither.
    static Result<std::unique_ptr<LocalGuard>> claim();
    // The process holding the guard, if any.
    static std::optional<std::int64_t> holder_process();

    ~LocalGuard();
    LocalGuard(const LocalGuard&) = delete;
    LocalGuard& operator=(const LocalGuard&) = delete;

    // Called on the main loop when the program is started again.
    void on_second_start(std::function<void()> action) { on_second_start_ = std::move(action); }

private:
    explicit LocalGuard(GSocketService* service);
    static gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);

    GSocketService* service_;
    std::function<void()> on_second_start_;
};

}  // namespace bc
