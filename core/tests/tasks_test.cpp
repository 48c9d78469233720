/*
 * Unit tests of TaskList driven through task_start, task_finish, task_running, progress and
 * add_line, and read back through snapshot(). They pin the pruning done when a task starts, the
 * fields of a new task, exact label matching, and what a finished task keeps.
 */
#include <gtest/gtest.h>

#include <regex>

#include "server/tasks.hpp"

namespace bc {
namespace {

std::vector<std::string> ids_of(const TaskList& list) {
    std::vector<std::string> ids;
    for (const Json& t : list.snapshot()) ids.push_back(t["id"]);
    return ids;
}

// Fills a list with `running` running tasks followed by `finished` finished ones.
std::vector<std::string> fill(TaskList& list, int running, int finished) {
    std::vector<std::string> ids;
    for (int i = 0; i < running + finished; ++i) {
        ids.push_back(task_start(list, "t" + std::to_string(i)));
        // Indexes below `running` stay running, so the running tasks are the oldest and the
        // finished ones follow them.
        if (i >= running) task_finish(list, ids.back(), std::nullopt);
    }
    return ids;
}

TEST(TaskList, Pruning) {
    struct Case { int running, finished; std::size_t after; std::vector<int> dropped; };
    // With 30 finished plus the new one there are 31 tasks, so the oldest finished (ids[0]) goes.
    // With 2 running, 29 finished and the new one there are 32, so ids[2] and ids[3] go. All 31
    // running tasks stay.
    const Case cases[] = {
        {0, 29, 30, {}},
        {0, 30, 30, {0}},
        {2, 29, 30, {2, 3}},  // the oldest finished go; running ones stay
        {30, 0, 31, {}},
    };
    for (const Case& c : cases) {
        TaskList list;
        auto ids = fill(list, c.running, c.finished);
        std::string fresh = task_start(list, "new");
        auto after = ids_of(list);
        EXPECT_EQ(after.size(), c.after);
        EXPECT_EQ(after.back(), fresh);
        for (int d : c.dropped) EXPECT_EQ(std::count(after.begin(), after.end(), ids[d]), 0) << d;
        for (int i = 0; i < c.running; ++i) EXPECT_EQ(std::count(after.begin(), after.end(), ids[i]), 1);
    }
}

TEST(TaskList, NewTaskShape) {
    TaskList list;
    std::string id = task_start(list, "setup");
    EXPECT_TRUE(std::regex_match(id, std::regex("t[0-9a-f]{8}")));
    Json t = list.snapshot()[0];
    EXPECT_EQ(t["status"], "running");
    EXPECT_EQ(t["done"], 0);
    EXPECT_EQ(t["total"], 0);
    EXPECT_EQ(t["lines"], Json::array());
    EXPECT_EQ(t["label"], "setup");
    EXPECT_FALSE(t.contains("what"));
    EXPECT_FALSE(t.contains("error"));
}

TEST(TaskList, RunningMatchesWholeLabels) {
    TaskList list;
    std::string id = task_start(list, "install video-large");
    EXPECT_TRUE(task_running(list, "install video-large"));
    // Matching is exact and case-sensitive: a prefix or a different case does not count.
    EXPECT_FALSE(task_running(list, "install video"));
    EXPECT_FALSE(task_running(list, "Install video-large"));
    task_finish(list, id, std::nullopt);
    EXPECT_FALSE(task_running(list, "install video-large"));
}

TEST(TaskList, FinishKeepsProgressAndLines) {
    TaskList list;
    std::string ok = task_start(list, "a");
    std::string bad = task_start(list, "b");
    list.progress(bad, 5, 10, "model.bin");
    for (int i = 1; i <= 41; ++i) list.add_line(bad, "line " + std::to_string(i));
    task_finish(list, ok, std::nullopt);
    task_finish(list, bad, std::string("disk full"));
    // An id that was never started. The test expects no throw and no change to the two real tasks.
    task_finish(list, "tdeadbeef", std::string("ignored"));

    Json s = list.snapshot();
    EXPECT_EQ(s[0]["status"], "done");
    EXPECT_FALSE(s[0].contains("error"));
    EXPECT_EQ(s[1]["status"], "failed");
    EXPECT_EQ(s[1]["error"], "disk full");
    EXPECT_EQ(s[1]["done"], 5);
    EXPECT_EQ(s[1]["total"], 10);
    EXPECT_EQ(s[1]["what"], "model.bin");
    ASSERT_EQ(s[1]["lines"].size(), 40u);
    EXPECT_EQ(s[1]["lines"][0], "line 2");
    EXPECT_EQ(s[1]["lines"][39], "line 41");
}

}  // namespace
}  // namespace bc
