/*
 * Keeps the server's long tasks as one JSON array of task objects, guarded by one mutex that each
 * public method takes first. A task is appended as "running" with a random id. It is then updated
 * by id through progress, add_line and finish, each doing nothing once the id is gone. snapshot
 * hands out a copy of the whole array.
 */
#include "server/tasks.hpp"

#include <algorithm>

#include "home/home.hpp"

namespace bc {

bool TaskList::is_running(const Json& task) {
    const std::string* status = json_string(task, "status");
    return status && *status == "running";
}

// Takes no lock itself: it is called only by methods already holding mutex_, and the pointer it
// returns into tasks_ is good only while that lock is held.
Json* TaskList::find(std::string_view id) {
    for (Json& t : tasks_) {
        const std::string* tid = json_string(t, "id");
        if (tid && *tid == id) return &t;
    }
    return nullptr;
}

std::string TaskList::start(std::string_view label) {
    std::lock_guard lock(mutex_);
    return append(label);
}

TaskList::Exclusive TaskList::start_unless_running(std::string_view label,
                                                   std::span<const std::string_view> exclusive) {
    return start_unless_running_if(label, [&](std::string_view running) {
        return std::find(exclusive.begin(), exclusive.end(), running) != exclusive.end();
    });
}

// Stops at the first running task the predicate accepts and reports its label with no id;
// otherwise the new task is appended under the same lock.
TaskList::Exclusive TaskList::start_unless_running_if(std::string_view label,
                                                      const std::function<bool(std::string_view)>& blocks) {
    std::lock_guard lock(mutex_);
    for (const Json& t : tasks_) {
        const std::string* l = json_string(t, "label");
        if (l && is_running(t) && blocks(*l)) return Exclusive{std::nullopt, *l};
    }
    return Exclusive{append(label), {}};
}

std::string TaskList::append(std::string_view label) {
    std::string id = "t" + random_hex(4);
    std::string started = utc_timestamp();
    // Drops the oldest finished task first: with 30 listed, one is erased before the new one goes
    // in; if all 30 are running the loop stops and the list grows to 31.
    while (tasks_.size() >= kTaskListKeep) {
        auto it = std::find_if(tasks_.begin(), tasks_.end(), [](const Json& t) { return !is_running(t); });
        if (it == tasks_.end()) break;
        tasks_.erase(it);
    }
    tasks_.push_back(Json{{"id", id},
                          {"label", std::string(label)},
                          {"status", "running"},
                          {"done", 0},
                          {"total", 0},
                          {"lines", Json::array()},
                          {"started", started}});
    return id;
}

bool TaskList::running(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (const Json& t : tasks_) {
        if (!is_running(t)) continue;
        const std::string* l = json_string(t, "label");
        if (l && *l == label) return true;
    }
    return false;
}

void TaskList::finish(std::string_view id, const std::optional<std::string>& error) {
    std::lock_guard lock(mutex_);
    Json* t = find(id);
    if (!t) return;
    if (error) {
        (*t)["status"] = "failed";
        (*t)["error"] = *error;
    } else {
        (*t)["status"] = "done";
    }
}

void TaskList::progress(std::string_view id, std::uint64_t done, std::uint64_t total, std::string_view what) {
    std::lock_guard lock(mutex_);
    Json* t = find(id);
    if (!t) return;
    (*t)["done"] = done;
    (*t)["total"] = total;
    (*t)["what"] = std::string(what);
}

// Keeps only the newest kTaskLines lines: the 41st line pushes out the first.
void TaskList::add_line(std::string_view id, std::string_view line) {
    std::lock_guard lock(mutex_);
    Json* t = find(id);
    if (!t) return;
    Json& lines = (*t)["lines"];
    if (!lines.is_array()) lines = Json::array();
    lines.push_back(std::string(line));
    while (lines.size() > kTaskLines) lines.erase(lines.begin());
}

Json TaskList::snapshot() const {
    std::lock_guard lock(mutex_);
    return tasks_;
}

}  // namespace bc
