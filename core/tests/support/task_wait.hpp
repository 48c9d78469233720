#pragma once
// Following a server task from a test, as the page and the command line do.

#include <chrono>
#include <string_view>
#include <thread>

#include "json_text.hpp"
#include "server/tasks.hpp"

namespace bc::testing {

// The task's record once it is no longer running, or its last record (or
// null) when `limit` passes first.
inline Json wait_for_task(const TaskList& tasks, std::string_view id, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Json found;
        for (const Json& t : tasks.snapshot())
            if (const std::string* tid = json_string(t, "id"); tid && *tid == id) found = t;
        const std::string* status = found.is_object() ? json_string(found, "status") : nullptr;
        if ((status && *status != "running") || std::chrono::steady_clock::now() > until) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace bc::testing
