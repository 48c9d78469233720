/*
 * Completes a finished render. On the blocking pool it checks that the worker wrote its file and
 * copies a picture into the uploads. It then records the upload name on the job and appends a
 * library entry built from the job and its current plan. The relative output path is returned.
 */
#include "jobs/results.hpp"

#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "home/home.hpp"
#include "jobs/job_runner.hpp"
#include "jobs/library.hpp"
#include "platform/platform.hpp"
#include "storage/uploads.hpp"

namespace bc {

namespace fs = std::filesystem;

namespace {

// The output check, and for a picture its copy among the uploads: the
// uploads name, empty for a movie. Run on the blocking pool.
Result<std::string> check_and_store(const fs::path& home, const RenderPlan& plan) {
    std::error_code ec;
    if (!fs::is_regular_file(plan.full, ec))
        return fail(fmt::format("the worker finished but wrote no {}", plan.picture ? "picture" : "video"));
    // A movie needs no upload, so success carries an empty name.
    if (!plan.picture) return std::string();
    std::optional<std::string> bytes = read_text_file(plan.full);
    if (!bytes) return fail("the worker's picture cannot be read");
    return store_upload(home, *bytes, "png");
}

}  // namespace

asio::awaitable<Result<std::string>> finish_result(const JobServices& state, const JobRecord& job, const RenderPlan& plan) {
    const std::string id(json_text(job, "id"));
    auto store = [home = state.home, plan] { return check_and_store(home, plan); };
    Result<std::string> stored = co_await run_blocking(*state.blocking, store);
    // A missing or unreadable output fails the result before any record or library change.
    if (!stored) co_return fail(stored.error());

    Json image;
    if (plan.picture) {
        image = *stored;
        co_await state.jobs->update(id, [&image](Json& record) { record["image"] = image; });
    }
    // The plan is read from the stored record as it stands now, not from the `job` copy; a
    // vanished record leaves the plan null.
    const std::optional<JobRecord> now = state.jobs->find(id);
    const Json made_plan = now ? json_member_or_null(*now, "plan") : Json();

    const JobParams params = job_params_from_json(json_member_or_null(job, "params"));
    Json entry = library_entry(plan.relative, id, job, params, image, made_plan, utc_timestamp());
    auto append = [home = state.home, entry = std::move(entry)] { append_library_entry(home, entry); };
    // A failed append is only logged, so the path is returned even when no library line was
    // written.
    co_await run_blocking(*state.blocking, append);
    co_return plan.relative;
}

}  // namespace bc
