/*
 * Starts a task on the running server and polls the server's state until that task ends.
 * follow_server_task posts the route and reads the task id from the answer. Every 800 ms it then
 * fetches /api/state, finds the task by id with find_task, and either returns or prints the task's
 * progress. All its lines go to the standard error stream.
 */
#include "cli/follow_task.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "cli/progress.hpp"
#include "net/server_client.hpp"

namespace bc {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(800);

void write_err(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Only an unsigned JSON number counts. A missing, negative or fractional member reads as 0, and
// print_progress skips a report whose total is 0.
std::uint64_t unsigned_member(const Json& task, const char* key) {
    const Json* m = json_member(task, key);
    return m && m->is_number_unsigned() ? m->get<std::uint64_t>() : 0;
}

// Returns a pointer into state, valid only while that Json lives. It is null when there is no
// tasks array or no entry with this id.
const Json* find_task(const Json& state, const std::string& id) {
    const Json* tasks = json_member(state, "tasks");
    if (!tasks || !tasks->is_array()) return nullptr;
    for (const Json& t : *tasks) {
        const std::string* tid = json_string(t, "id");
        if (tid && *tid == id) return &t;
    }
    return nullptr;
}

}  // namespace

Status follow_server_task(const std::filesystem::path& home, std::string_view route) {
    auto started = server_request(home, "POST", route);
    if (!started) return fail(started.error());
    const std::string* given = json_string(*started, "task");
    // An answer without a task id leaves id empty, and the poll then looks for a task whose id is
    // the empty string.
    const std::string id = given ? *given : std::string();
    write_err(fmt::format("sent to the running server (task {})\n", id));
    // There is no time limit. The loop ends only on done, on failed, on a failed request, or when
    // the task is gone from the state.
    for (;;) {
        // The sleep comes before the first poll, so even a task that ends at once takes one
        // interval.
        std::this_thread::sleep_for(kPollInterval);
        auto state = server_request(home, "GET", "/api/state");
        if (!state) return fail(state.error());
        const Json* task = find_task(*state, id);
        if (!task) return fail("the server no longer reports the task");
        const std::string* status = json_string(*task, "status");
        if (status && *status == "failed") {
            // Closes the progress line that print_progress may have left open on a terminal.
            write_err("\n");
            const std::string* error = json_string(*task, "error");
            return fail(error ? *error : std::string("failed"));
        }
        if (status && *status == "done") {
            write_err("\n");
            return {};
        }
        const std::string* label = json_string(*task, "label");
        // Any other status, or none at all, counts as still running and prints progress.
        print_progress(unsigned_member(*task, "done"), unsigned_member(*task, "total"), label ? *label : "");
    }
}

}  // namespace bc
