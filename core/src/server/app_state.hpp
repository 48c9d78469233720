#pragma once
// What every handler, layer and the shutdown wait share. Built once by the
// server after it has bound its port, shared by reference counting, never
// replaced; only members with their own lock or atomics change.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "server/async.hpp"
#include "server/tasks.hpp"

namespace bc {

struct AppState {
    std::filesystem::path home;
    std::string token;  // the owner token read at start
    std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
    TaskListPtr tasks = std::make_shared<TaskList>();
    Notifier shutdown;  // woken by the stop and restart routes
    std::uint16_t port = 0;
    // 0 stop, 75 restart; written before `shutdown` is woken.
    std::atomic<std::uint8_t> exit_code{0};
};

}  // namespace bc
