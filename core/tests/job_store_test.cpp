/*
 * Checks the job list kept in jobs.json: how it is loaded, the free functions that read and change
 * a JSON array of job records, and the JobStore methods that change records and write the file.
 * Most tests build a Home with a temporary directory and a logs folder, then run the store's
 * coroutines to completion with run_async. They then read jobs.json back to see what reached disk.
 * The save tests pin down when writing happens. A change with Save::Later stays in memory until
 * the next saving call or flush, and a save that changes nothing writes nothing, so the file keeps
 * its old bytes.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "home/home.hpp"
#include "home/log.hpp"
#include "jobs/job_store.hpp"
#include "run_async.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_async;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// In these tables "owner" stands for the owner; any other text is a key's name.
Viewer as_viewer(std::string_view name) {
    // Only the exact text "owner" becomes the owner viewer, so a key that is itself named "owner"
    // has to be made with Viewer::key directly, as ListJobs does.
    return name == "owner" ? Viewer::owner() : Viewer::key(std::string(name));
}

// A home with a logs folder, so that log lines can be read back.
struct Home {
    // Declared first, so the variable is set before the directory is made and is restored only
    // after the directory is gone.
    ScopedEnv quiet{"BRINDLECAST_QUIET", "1"};
    TempDir dir;
    Home() { fs::create_directory(dir.path() / "logs"); }
    const fs::path& path() const { return dir.path(); }
    fs::path jobs() const { return path() / "jobs.json"; }
    // Gives empty text when no log file was ever written, which is how a test checks that nothing
    // was logged at all.
    std::string log() const { return fs::exists(path() / "logs" / "brindlecast.log") ? read_file(path() / "logs" / "brindlecast.log") : ""; }
    // Files beside jobs.json whose names begin "jobs.json.".
    std::vector<fs::path> kept_aside() const {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(path()))
            if (e.path().filename().string().starts_with("jobs.json.")) found.push_back(e.path());
        return found;
    }
};

// Two records are "running", index 0 and index 2, and index 2 has no owner or other members. Both
// come back queued with integer progress 0 and a fixed message, while cancel and plan are kept.
// The done record and the bare 7 stay as they were.
TEST(JobStoreLoad, RunningJobsAreQueuedAgainInMemoryOnly) {
    Home home;
    const std::string text =
        R"([{"id":"j00000000a1","owner":"owner","status":"running","progress":0.5,"message":"walking","cancel":true,"plan":{"x":1}},)"
        R"({"id":"j00000000a2","owner":"phone","status":"done","progress":1,"message":"done"},)"
        R"({"id":"j00000000a3","status":"running"},7])";
    write_file(home.jobs(), text);
    auto store = load_job_store(home.path()).value();
    const Json jobs = store->snapshot();
    ASSERT_EQ(jobs.size(), 4u);
    for (int i : {0, 2}) {
        EXPECT_EQ(jobs[i]["status"], "queued");
        // Checks for an integer and not just a value equal to 0, so the reset progress is stored
        // as 0 and not as 0.0 in place of the old 0.5.
        EXPECT_TRUE(jobs[i]["progress"].is_number_integer());
        EXPECT_EQ(jobs[i]["progress"], 0);
        EXPECT_EQ(jobs[i]["message"], "queued again after a restart");
    }
    EXPECT_EQ(jobs[0]["cancel"], true);  // a stop asked before the restart still stands
    EXPECT_EQ(jobs[0]["plan"], Json({{"x", 1}}));
    EXPECT_EQ(jobs[1]["status"], "done");
    // A non-object entry keeps its place, so positions in memory still match positions in the
    // file.
    EXPECT_EQ(jobs[3], 7);
    // The requeueing is not written back at load: the file keeps its original text byte for byte.
    EXPECT_EQ(read_file(home.jobs()), text);
}

// A damaged list is the owner's to mend: refused with its place, never replaced or moved.
TEST(JobStoreLoad, DamagedListIsRefusedAndLeftAsItIs) {
    struct Case { std::string text; std::string why; };
    // Each case pairs bad text with a piece of the error it must produce. In "[1," the text ends
    // after three characters, so the parser stops at column 4. In "[] x" the stray x is the fourth
    // character, so that case also names column 4.
    const Case cases[] = {
        {"{}", "it holds no list"},
        {"[1,", "line 1, column 4"},
        {"\xFF[]", "not UTF-8"},
        {"[] x", "line 1, column 4"},
        {"", "it is empty"},
    };
    for (const Case& c : cases) {
        Home home;
        write_file(home.jobs(), c.text);
        auto store = load_job_store(home.path());
        ASSERT_FALSE(store) << c.text;
        // The error names the full path of jobs.json, then the reason in parentheses, then tells
        // the owner what to do.
        EXPECT_TRUE(store.error().starts_with(home.jobs().string() + " does not parse (")) << store.error();
        EXPECT_NE(store.error().find(c.why), std::string::npos) << store.error();
        EXPECT_TRUE(store.error().ends_with("; mend it or move it away")) << store.error();
        // Both the bytes and the directory stay untouched: the damaged file is neither replaced by
        // an empty list nor moved to a jobs.json.* name.
        EXPECT_EQ(read_file(home.jobs()), c.text);
        EXPECT_TRUE(home.kept_aside().empty());
    }
}

// A missing jobs.json is an ordinary first start: the list is empty, nothing is made beside it and
// no log file appears.
TEST(JobStoreLoad, MissingListStartsEmptyQuietly) {
    Home home;
    EXPECT_EQ(load_job_store(home.path()).value()->snapshot(), Json::array());
    EXPECT_TRUE(home.kept_aside().empty());
    EXPECT_EQ(home.log(), "");
}

// The first three records wait to run (queued or running), but their ids are a path, an upper-case
// J, and nothing. Each becomes "failed" with a fixed message. The done record with an odd id is
// left alone, since it will never run. The last record has a proper id and stays queued.
TEST(JobStoreLoad, WaitingJobsWithIdsThisProgramDoesNotMakeAreNotRun) {
    Home home;
    write_file(home.jobs(), R"([{"id":"../../evil","status":"queued"},)"
                            R"({"id":"J0123456789","status":"running"},)"
                            R"({"status":"queued"},)"
                            R"({"id":"odd name","status":"done"},)"
                            R"({"id":"j0123456789","status":"queued"}])");
    const Json jobs = load_job_store(home.path()).value()->snapshot();
    for (int i : {0, 1, 2}) {
        EXPECT_EQ(jobs[i]["status"], "failed") << i;
        EXPECT_EQ(jobs[i]["message"], "this job's id is damaged") << i;
    }
    EXPECT_EQ(jobs[3]["status"], "done");
    EXPECT_EQ(jobs[4]["status"], "queued");
    // The log names the bad id in quotes together with its status, so the owner can find the
    // record.
    EXPECT_NE(home.log().find(R"(queued job "../../evil")"), std::string::npos) << home.log();
}

// The accepted cases are a lower-case j followed by ten digits or lower-case a-f. The rejected
// cases cover lengths 0, 1, 10 and 12, an upper-case J or A, another first letter, a slash and a
// trailing newline.
TEST(JobIds, OnlyTheFormThisProgramMakes) {
    for (std::string_view id : {"j0123456789", "jabcdef0123"}) EXPECT_TRUE(valid_job_id(id)) << id;
    for (std::string_view id : {"", "j", "j012345678", "j0123456789a", "J0123456789", "j012345678A", "x0123456789",
                                "j01234/6789", "j0123456789\n"})
        EXPECT_FALSE(valid_job_id(id)) << id;
}

// A new record has exactly seven members. Its id passes valid_job_id, progress is the integer 0,
// and created is a UTC time to the second ending in Z.
TEST(NewJobRecord, HoldsExactlyTheFirstSevenMembers) {
    const Json record = new_job_record("phone", job_params_from_json(Json{{"kind", "image"}}));
    EXPECT_EQ(record.size(), 7u);
    EXPECT_TRUE(valid_job_id(record["id"].get<std::string>()));
    EXPECT_EQ(record["owner"], "phone");
    EXPECT_EQ(record["status"], "queued");
    EXPECT_TRUE(record["progress"].is_number_integer());
    EXPECT_EQ(record["message"], "waiting");
    EXPECT_TRUE(std::regex_match(record["created"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(record["params"], Json({{"kind", "image"}}));
    const Json view = job_view(record);
    // The view drops params, but the params' kind is lifted to the top level of the view.
    EXPECT_EQ(view.count("params"), 0u);
    EXPECT_EQ(view["kind"], "image") << "the page tells pictures from movies by it";
}

TEST(ListJobs, ViewersSeeTheirOwnWithoutParams) {
    // The store has an empty home path and is seeded with objects that lack an owner, have a
    // non-string owner, or differ only in case, plus a bare string.
    JobStore store("", Json::parse(R"([{"id":"a","owner":"owner","params":{"x":1,"kind":"video"}},{"id":"b","owner":"phone","params":{}},)"
                                   R"({"id":"c"},{"id":"d","owner":5},"odd",{"id":"e","owner":"Phone"}])"));
    // The owner sees every entry in order, non-objects included, each object without params. kind
    // is copied up only where params has it, so "b" with empty params gets none.
    EXPECT_EQ(run_async(list_jobs(store, Viewer::owner())),
              Json::parse(R"([{"id":"a","owner":"owner","kind":"video"},{"id":"b","owner":"phone"},{"id":"c"},)"
                          R"({"id":"d","owner":5},"odd",{"id":"e","owner":"Phone"}])"));
    // A key sees only objects whose owner is exactly its name: "Phone" is not "phone", and entries
    // without an owner or with a non-string owner are never shown to a key.
    EXPECT_EQ(run_async(list_jobs(store, Viewer::key("phone"))), Json::parse(R"([{"id":"b","owner":"phone"}])"));
    EXPECT_EQ(run_async(list_jobs(store, Viewer::key("tablet"))), Json::array());
    // Seeing everything comes with being the owner, not with the owner's name.
    EXPECT_EQ(run_async(list_jobs(store, Viewer::key("owner"))), Json::parse(R"([{"id":"a","owner":"owner","kind":"video"}])"));
    // list_jobs hands out stripped copies; the stored record still holds its whole params.
    EXPECT_EQ(store.snapshot()[0]["params"], Json({{"x", 1}, {"kind", "video"}})) << "the store keeps its params";
}

TEST(FindJob, FirstObjectWithThatIdText) {
    // The leading "j1" is a string, not an object, and {"id":5} has a number as its id, so neither
    // can match.
    JobStore store("", Json::parse(R"(["j1",{"id":5},{"id":"j1","n":1},{"id":"j1","n":2}])"));
    std::optional<JobRecord> found = store.find("j1");
    ASSERT_TRUE(found);
    // Two objects share the id j1; find returns the first of them, the one with n 1.
    EXPECT_EQ((*found)["n"], 1);
    EXPECT_FALSE(store.find("j2"));
    EXPECT_FALSE(store.find("5"));
}

// Builds count records numbered from first upward, all with the same status, so the tests can see
// which ones were removed.
Json numbered(std::size_t count, std::string_view status, std::size_t first = 0) {
    Json jobs = Json::array();
    for (std::size_t i = 0; i < count; ++i) jobs.push_back({{"n", first + i}, {"status", status}});
    return jobs;
}

std::vector<int> numbers(const Json& jobs) {
    std::vector<int> n;
    // A non-object entry shows up as -1, so it still holds a place in the list of numbers.
    for (const Json& j : jobs) n.push_back(j.is_object() ? j["n"].get<int>() : -1);
    return n;
}

TEST(PruneJobs, OldestFinishedGoFirstAndWaitingJobsNeverGo) {
    {
        // The limit is 300: with 301 finished jobs the oldest one, n 0, goes, and n 1 through n
        // 300 stay.
        Json jobs = numbered(301, "done");
        prune_jobs(jobs);
        ASSERT_EQ(jobs.size(), 300u);
        EXPECT_EQ(jobs[0]["n"], 1);
        EXPECT_EQ(jobs[299]["n"], 300);
    }
    {
        // 302 waiting jobs (150 queued, 152 running) are all kept, even though that leaves the
        // list above the limit.
        Json jobs = numbered(150, "queued");
        for (const Json& j : numbered(152, "running", 150)) jobs.push_back(j);
        prune_jobs(jobs);
        EXPECT_EQ(jobs.size(), 302u);
    }
    {
        // Three over the limit: the first three finished values go, whatever
        // they are, and the waiting ones between them stay in order.
        Json jobs = Json::array({{{"n", 0}, {"status", "queued"}}, "odd", {{"n", 2}, {"status", "failed"}},
                                 {{"n", 3}, {"status", "running"}}, {{"n", 4}}, {{"n", 5}, {"status", 1}}});
        for (const Json& j : numbered(297, "cancelled", 6)) jobs.push_back(j);
        prune_jobs(jobs);
        ASSERT_EQ(jobs.size(), 300u);
        std::vector<int> kept = numbers(jobs);
        EXPECT_EQ(std::vector<int>(kept.begin(), kept.begin() + 4), (std::vector<int>{0, 3, 5, 6}));
    }
    {
        // Exactly at the limit nothing is removed.
        Json jobs = numbered(300, "done");
        prune_jobs(jobs);
        EXPECT_EQ(jobs.size(), 300u);
    }
}

TEST(CancelJob, RulesByStatusAndViewer) {
    // A fixed time, so the expected record can hold the same finished value.
    const std::string now = "2030-01-02T03:04:05Z";
    struct Case {
        const char* name;
        Json record;
        std::string viewer;
        bool found;
        Json after;
    };
    // A queued job becomes cancelled at once with a finished time, and its message is left as it
    // was. A running job keeps its status, gets cancel true and the message "stopping", and asking
    // again changes nothing.
    const Json queued = {{"id", "j1"}, {"owner", "phone"}, {"status", "queued"}, {"message", "waiting"}, {"progress", 0}};
    Json queued_after = queued;
    queued_after["status"] = "cancelled";
    queued_after["finished"] = now;
    const Json running = {{"id", "j1"}, {"owner", "phone"}, {"status", "running"}, {"message", "walking"}};
    Json running_after = running;
    running_after["cancel"] = true;
    running_after["message"] = "stopping";
    // A key may cancel only its own job, with the name matching exactly. The owner may cancel any
    // job.
    std::vector<Case> cases = {
        {"queued, by its key", queued, "phone", true, queued_after},
        {"queued, by the owner", queued, "owner", true, queued_after},
        {"running", running, "phone", true, running_after},
        {"running, asked again", running_after, "phone", true, running_after},
        {"another key's job", queued, "tablet", false, queued},
        {"the key's name in other case", queued, "Phone", false, queued},
    };
    // Finished jobs, and a record with no status, are found (true is returned) but not changed.
    for (const char* status : {"done", "failed", "cancelled"}) {
        Json finished = {{"id", "j1"}, {"owner", "phone"}, {"status", status}};
        cases.push_back({status, finished, "phone", true, finished});
    }
    cases.push_back({"no status", Json{{"id", "j1"}, {"owner", "phone"}}, "phone", true,
                     Json{{"id", "j1"}, {"owner", "phone"}}});
    for (const Case& c : cases) {
        // A bare string equal to the id sits in front and must be skipped and left as it is.
        Json jobs = Json::array({"j1", c.record});
        EXPECT_EQ(cancel_job(jobs, "j1", as_viewer(c.viewer), now), c.found) << c.name;
        EXPECT_EQ(jobs[1], c.after) << c.name;
        EXPECT_EQ(jobs[0], "j1") << c.name;
    }
    Json jobs = Json::array({queued});
    // An id that no entry holds gives false, even for the owner.
    EXPECT_FALSE(cancel_job(jobs, "j2", Viewer::owner(), now));
}

TEST(CancelJob, TheFirstVisibleJobOfThatIdIsTheOne) {
    // Both records have id j1, but the first belongs to "tablet", so "phone" does not see it. The
    // first record phone can see is the one cancelled.
    Json jobs = Json::parse(R"([{"id":"j1","owner":"tablet","status":"queued"},{"id":"j1","owner":"phone","status":"queued"}])");
    EXPECT_TRUE(cancel_job(jobs, "j1", Viewer::key("phone"), "now"));
    EXPECT_EQ(jobs[0]["status"], "queued");
    EXPECT_EQ(jobs[1]["status"], "cancelled");
}

TEST(SaveJobs, CompactAndOnlyWhenChanged) {
    Home home;
    JobStore store(home.path());
    // A store that started empty and has not changed writes no file on flush.
    run_async(store.flush());
    EXPECT_FALSE(fs::exists(home.jobs())) << "an unchanged new list writes nothing";

    run_async(store.add(Json{{"status", "queued"}, {"id", "j1"}, {"progress", 0}, {"seconds", 4.0}}));
    // add writes at once, without a flush. The text is compact, members are sorted by name, and
    // 4.0 keeps its decimal point.
    EXPECT_EQ(read_file(home.jobs()), R"([{"id":"j1","progress":0,"seconds":4.0,"status":"queued"}])");
    // The file is readable and writable by its user only.
    EXPECT_EQ(fs::status(home.jobs()).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << "prompts and pictures of the owner's jobs are the owner's alone";

    // A change that leaves the record as it was writes nothing.
    write_file(home.jobs(), "marker");
    // update returns true because j1 was found. Progress was already 0, so the record did not
    // change and the "marker" text shows that even a later flush wrote nothing.
    EXPECT_TRUE(run_async(store.update("j1", [](Json& job) { job["progress"] = 0; })));
    run_async(store.flush());
    EXPECT_EQ(read_file(home.jobs()), "marker");
    // An unknown id gives false.
    EXPECT_FALSE(run_async(store.update("j2", [](Json& job) { job["progress"] = 1; })));

    // A real change without Save::Later is written before update returns.
    EXPECT_TRUE(run_async(store.update("j1", [](Json& job) { job["status"] = "running"; })));
    EXPECT_EQ(read_file(home.jobs()), R"([{"id":"j1","progress":0,"seconds":4.0,"status":"running"}])");
}

TEST(SaveJobs, LaterChangesWaitForTheNextSave) {
    Home home;
    JobStore store(home.path(), Json::parse(R"([{"id":"j1","progress":0},{"id":"j2"}])"));
    // With Save::Later the change reaches memory at once but not the file.
    run_async(store.update("j1", [](Json& job) { job["progress"] = 0.5; }, Save::Later));
    EXPECT_FALSE(fs::exists(home.jobs()));
    EXPECT_EQ(store.find("j1").value()["progress"], 0.5) << "readers see it at once";
    // The next update that does save writes the whole list, so the earlier Later change goes out
    // with it.
    run_async(store.update("j2", [](Json& job) { job["message"] = "m"; }));
    EXPECT_EQ(read_file(home.jobs()), R"([{"id":"j1","progress":0.5},{"id":"j2","message":"m"}])");

    // flush writes a Later change that no other save has carried.
    run_async(store.update("j1", [](Json& job) { job["progress"] = 0.75; }, Save::Later));
    run_async(store.flush());
    EXPECT_EQ(Json::parse(read_file(home.jobs()))[0]["progress"], 0.75);
}

TEST(SaveJobs, UnchangedLoadedListIsNotRewritten) {
    Home home;
    // The loaded text is laid out on several lines; if flush rewrote it, it would come back
    // compact.
    const std::string pretty = "[\n  {\"id\": \"j0123456789\", \"status\": \"done\"}\n]\n";
    write_file(home.jobs(), pretty);
    auto store = load_job_store(home.path()).value();
    run_async(store->flush());
    EXPECT_EQ(read_file(home.jobs()), pretty);
}

TEST(SaveJobs, FailureIsLoggedAndTheNextSaveTriesAgain) {
    Home home;
    JobStore store(home.path());
    // A directory where jobs.json should be makes the save fail.
    fs::create_directory(home.jobs());  // the rename over it fails
    run_async(store.add("x"));
    // The failure is logged and add still returns normally.
    EXPECT_NE(home.log().find("jobs.json could not be saved: "), std::string::npos) << home.log();
    fs::remove(home.jobs());
    // The failed change is still due for saving, so this flush writes it once the way is clear.
    run_async(store.flush());  // nothing changed since, but the file never got it
    EXPECT_EQ(read_file(home.jobs()), R"(["x"])");
}

TEST(SaveJobs, ChangesMadeTogetherAreWrittenTogether) {
    Home home;
    JobStore store(home.path());
    // Many coroutines on four threads: each returns once its own job is in the file.
    asio::thread_pool threads(4);
    std::vector<std::future<std::string>> added;
    for (int i = 0; i < 40; ++i) {
        auto add = [&store, job = Json{{"n", i}}]() -> asio::awaitable<std::string> {
            co_await store.add(job);
            co_return read_file(store.home() / "jobs.json");
        };
        added.push_back(asio::co_spawn(threads, add, asio::use_future));
    }
    for (int i = 0; i < 40; ++i) {
        bool found = false;
        // Passes if any entry in the text that coroutine read has its number, which shows add
        // returns only after a save that holds its job.
        for (const Json& job : Json::parse(added[i].get())) found = found || job["n"] == i;
        EXPECT_TRUE(found) << i;
    }
    // In the end all 40 records are in the file, none lost between saves that overlapped.
    EXPECT_EQ(Json::parse(read_file(home.jobs())).size(), 40u);
    threads.join();
}

TEST(AddJob, AppendsPrunesSavesAndWakesTheQueue) {
    Home home;
    // The store starts full at 300 done jobs, so adding one more must remove the oldest.
    JobStore store(home.path(), numbered(300, "done"));
    run_async(add_job(store, Json{{"n", 300}, {"status", "queued"}}));
    const Json jobs = store.snapshot();
    ASSERT_EQ(jobs.size(), 300u);
    EXPECT_EQ(jobs[0]["n"], 1);
    EXPECT_EQ(jobs[299]["n"], 300);
    // The saved file equals the pruned list in memory, so pruning happens before the save.
    EXPECT_EQ(Json::parse(read_file(home.jobs())), jobs);
    // The wake-up was kept for a queue loop that was not waiting yet.
    run_async([&store]() -> asio::awaitable<int> {
        co_await store.wait_for_work();
        co_return 0;
    }());
}

TEST(TakeNext, TheOldestQueuedJobStartsAndIsSaved) {
    Home home;
    // j1 is done, so the oldest queued job in list order is j2.
    JobStore store(home.path(), Json::parse(R"([{"id":"j1","status":"done"},{"id":"j2","status":"queued"},)"
                                            R"({"id":"j3","status":"queued"}])"));
    // take_next marks the job running with the message "starting" and a started time, saves it,
    // and returns a copy.
    std::optional<JobRecord> taken = run_async(store.take_next());
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)["id"], "j2");
    EXPECT_EQ((*taken)["status"], "running");
    EXPECT_EQ((*taken)["message"], "starting");
    EXPECT_TRUE(taken->contains("started"));
    // The saved record sits at index 1, its own place, and matches the copy that was returned.
    EXPECT_EQ(Json::parse(read_file(home.jobs()))[1], *taken);
    EXPECT_EQ((*run_async(store.take_next()))["id"], "j3");
    // Once nothing is queued, the optional is empty.
    EXPECT_FALSE(run_async(store.take_next()));
}

TEST(FinishJob, OutcomeByResultAndCancelFlag) {
    // The bool returned by finish is true only when the job ends "failed".
    struct Case {
        const char* name;
        Json record;
        Result<std::string> outcome;
        bool failed;
        Json expected;  // members the record must then hold
    };
    const Json running = {{"id", "j1"}, {"status", "running"}, {"progress", 0.5}, {"message", "walking"}};
    Json asked = running;
    asked["cancel"] = true;
    // Success gives done, progress 1, message "done" and the output path. A failure gives failed,
    // with the error text as the message. A failure after cancel was asked gives cancelled with
    // the message "cancelled", and finish returns false. A success wins over the cancel flag.
    const std::vector<Case> cases = {
        {"done", running, Result<std::string>(std::string("day/a.mp4")), false,
         {{"status", "done"}, {"progress", 1}, {"message", "done"}, {"output", "day/a.mp4"}}},
        {"failed", running, fail("no picture"), true, {{"status", "failed"}, {"message", "no picture"}}},
        {"cancelled", asked, fail("stopped"), false, {{"status", "cancelled"}, {"message", "cancelled"}}},
        {"done although asked to stop", asked, Result<std::string>(std::string("day/a.mp4")), false,
         {{"status", "done"}, {"output", "day/a.mp4"}}},
    };
    for (const Case& c : cases) {
        Home home;
        JobStore store(home.path(), Json::array({c.record}));
        EXPECT_EQ(run_async(store.finish("j1", c.outcome)), c.failed) << c.name;
        const Json job = store.find("j1").value();
        // Only the listed members are checked; the rest of the record may hold anything.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(job[key], value) << c.name << " " << key;
        // Every outcome stamps a finished time, and the record is saved with it.
        EXPECT_TRUE(job.contains("finished")) << c.name;
        EXPECT_EQ(Json::parse(read_file(home.jobs()))[0], job) << c.name;
    }
}

}  // namespace
}  // namespace bc
