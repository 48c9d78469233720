#pragma once
// The job queue loop and the job runner. One loop per server runs the queued
// jobs one at a time, oldest first. For each, the runner turns the params
// into one "/render" request to the Python worker, makes sure the worker
// runs, follows the render once a second through "/progress" (copying
// progress, message and plan into the job), passes a cancel on through
// "/cancel", and hands a finished render to the result step. The loop then
// records the outcome: "done", "failed" or "cancelled".
//
// Locks: the worker slot's before the job list's, never the other way; the
// job list's only for short updates, never across a worker request.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "jobs/job_services.hpp"
#include "jobs/job_store.hpp"
#include "json_text.hpp"
#include "result.hpp"

namespace bc {

inline constexpr std::string_view kNeedPictureModelText =
    "making pictures needs a picture model: Models → Z-Image-Turbo";
inline constexpr std::string_view kPictureGoneText = "the picture of this job is gone";
inline constexpr std::string_view kNeedVideoModelText =
    "a final video needs a video model: Models → Wan 2.2 TI2V-5B";

// What a job sends to the worker and where its result goes.
struct RenderPlan {
    Json body;                       // the RenderRequest of "/render" (jobs/render_request.hpp)
    bool picture = false;            // a picture job (PNG), else a movie (MP4)
    std::string relative;            // "{day}/{slug}-{id}.{ext}" in the outputs folder
    std::filesystem::path full;      // the outputs folder joined with `relative`
};

// Everything up to the worker: the models per role, the picture's path, the
// output's name and its day folder (created). The first failure's text.
Result<RenderPlan> plan_render(const std::filesystem::path& home, const JobRecord& job);

// The runner: the relative output path, or the text the job fails with.
boost::asio::awaitable<Result<std::string>> run_job(const JobServices& state, const JobRecord& job);

// Runs queued jobs until stop_job_queue; `serve` spawns it once.
boost::asio::awaitable<void> job_queue_loop(JobServices state);
// Ends the loop once its job's render has ended (stopping the worker ends
// it), without recording that job's outcome.
void stop_job_queue(JobStore& store);

}  // namespace bc
