#pragma once
// Long server tasks (setup, get ready, installs, the models move) and the
// list the owner's state carries. Memory only; each server starts empty.
//
//   task_start -> "running" -> task_finish -> "done" | "failed"
//
// Finished tasks stay listed until a later task_start prunes them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json_text.hpp"

namespace bc {

inline constexpr std::size_t kTaskListKeep = 30;

// Labels other tasks look for: an install is "install " and the model id.
inline constexpr std::string_view kInstallLabelPrefix = "install ";
inline constexpr std::string_view kMoveModelsLabel = "move models";
// What work on the models folder answers while a move runs.
inline constexpr std::string_view kMovingText = "the models folder is being moved; try again when that is done";
inline constexpr std::size_t kTaskLines = 40;

// A plain mutex: it is also taken on the blocking pool, and held only for one
// short update, never across I/O or an await.
class TaskList {
public:
    // The new task's id, or the label of the running task that kept it from starting.
    struct Exclusive {
        std::optional<std::string> id;
        std::string running;
    };

    std::string start(std::string_view label);
    // Starts a task unless a running task's label is one of `exclusive`; the
    // test and the start are one step, so two callers cannot both pass.
    Exclusive start_unless_running(std::string_view label, std::span<const std::string_view> exclusive);
    // The same, with any running task whose label `blocks` says so in the way.
    Exclusive start_unless_running_if(std::string_view label, const std::function<bool(std::string_view)>& blocks);
    bool running(std::string_view label) const;
    // Nothing when the task was pruned already.
    void finish(std::string_view id, const std::optional<std::string>& error);
    void progress(std::string_view id, std::uint64_t done, std::uint64_t total, std::string_view what);
    void add_line(std::string_view id, std::string_view line);
    // True while a running task's label satisfies `pred`.
    template <class Pred>
    bool any_running(Pred pred) const {
        std::lock_guard lock(mutex_);
        for (const Json& t : tasks_)
            if (const std::string* l = json_string(t, "label"); l && is_running(t) && pred(*l)) return true;
        return false;
    }
    Json snapshot() const;

private:
    static bool is_running(const Json& task);
    Json* find(std::string_view id);
    // With the lock held: prunes finished tasks and appends a new one.
    std::string append(std::string_view label);

    mutable std::mutex mutex_;
    Json tasks_ = Json::array();
};

using TaskListPtr = std::shared_ptr<TaskList>;

inline std::string task_start(TaskList& list, std::string_view label) { return list.start(label); }
inline bool task_running(const TaskList& list, std::string_view label) { return list.running(label); }
inline void task_finish(TaskList& list, std::string_view id, const std::optional<std::string>& error) {
    list.finish(id, error);
}

}  // namespace bc
