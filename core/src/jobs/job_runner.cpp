/*
 * Runs each queued job from its params to a finished file and keeps the queue loop alive across
 * failures. plan_render works out the models per role, the picture path, the output path and the
 * masks, and builds the "/render" body; run_job runs it in the file pool, then starts the worker
 * while holding the slot's lock and lets go before the render. follow_render starts the render
 * request and a poll loop on one strand; a timer wakes the loop, either after the pause or when
 * the render's end cancels it. job_queue_loop takes jobs one at a time and records each outcome
 * unless the store is stopping.
 */
#include "jobs/job_runner.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "home/home.hpp"
#include "home/log.hpp"
#include "home/settings.hpp"
#include "jobs/job_masks.hpp"
#include "jobs/output_name.hpp"
#include "jobs/render_request.hpp"
#include "jobs/results.hpp"
#include "models/choice.hpp"
#include "runtime/worker_process.hpp"
#include "storage/uploads.hpp"

namespace bc {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Only a JSON true counts: a string "true", a 1 or a missing member all read as unset.
bool flag_set(const Json& object, std::string_view key) {
    const Json* m = json_member(object, key);
    return m && m->is_boolean() && m->get<bool>();
}

// Only a JSON false counts, so a missing or non-boolean member reads as not false.
bool flag_false(const Json& object, std::string_view key) {
    const Json* m = json_member(object, key);
    return m && m->is_boolean() && !m->get<bool>();
}

// The entry's "kind" becomes null when the entry has none.
ModelRef model_ref(const ModelChoice& choice) {
    return ModelRef{choice.folder.string(), json_member_or_null(choice.entry, "kind")};
}

asio::awaitable<void> set_message(JobStore& store, const std::string& id, std::string_view message) {
    co_await store.update(id, [message](Json& job) { job["message"] = message; });
}

// Progress is written with the next save only: a restart queues the job again from the start.
asio::awaitable<void> copy_progress(JobStore& store, const std::string& id, const Json& reply) {
    auto copy = [&reply](Json& job) {
        // A reply without progress or message sets them to null instead of keeping the old values;
        // a plan that is not an object leaves the job's plan as it was.
        job["progress"] = json_member_or_null(reply, "progress");
        job["message"] = json_member_or_null(reply, "message");
        if (const Json* plan = json_member(reply, "plan"); plan && plan->is_object()) job["plan"] = *plan;
    };
    co_await store.update(id, copy, Save::Later);
}

// --- following a render ---

struct RenderWait {
    explicit RenderWait(const asio::any_io_executor& executor) : tick(executor) {}
    // Woken by cancel when the render ends, so the poll loop does not sleep out the rest of its
    // pause.
    asio::steady_timer tick;
    std::optional<Result<Json>> result;  // set once "/render" has ended
};

// Holds its own share of the wait, and takes body and home by value, because it runs detached from
// the coroutine that spawned it.
asio::awaitable<void> send_render(std::shared_ptr<RenderWait> wait, BlockingPool& pool, WorkerEndpoint endpoint,
                                  Json body, std::filesystem::path home) {
    Result<Json> reply = co_await worker_request(pool, std::move(endpoint), "/render", std::move(body),
                                                 kWorkerRenderTimeout, &home);
    // The result is set before the timer is cancelled, because the woken loop looks at the result
    // first.
    wait->result = std::move(reply);
    wait->tick.cancel();
}

// Runs on a strand of its own, as does the render's end, so that the end
// cannot slip in between the look at `result` and the wait that follows it.
// (The optional only carries the Result through co_spawn, which wants a
// default value.)
asio::awaitable<std::optional<Result<Json>>> follow_on_strand(const JobServices& state, WorkerEndpoint endpoint, std::string id,
                                                             Json body) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto wait = std::make_shared<RenderWait>(executor);
    // If send_render throws, this handler stores a failure and wakes the loop, which would
    // otherwise poll forever; a render that already ended is left alone.
    asio::co_spawn(executor, send_render(wait, *state.worker_calls, endpoint, std::move(body), state.home),
                   [wait](std::exception_ptr error) {
                       if (!error || wait->result) return;
                       wait->result = Result<Json>(fail("the render request failed unexpectedly"));
                       wait->tick.cancel();
                   });
    const Json about{{"id", id}};
    while (!wait->result) {
        wait->tick.expires_after(state.poll_pause);
        // as_tuple turns the cancel's aborted wait into a value instead of an exception, so an
        // early wake-up just ends the wait.
        co_await wait->tick.async_wait(asio::as_tuple(asio::use_awaitable));
        // A render that ended during the pause gets no more polls.
        if (wait->result) break;
        std::optional<JobRecord> job = state.jobs->find(id);
        // Sent again every second while the flag stays set; its answer does not matter.
        if (job && flag_set(*job, "cancel"))
            (void)co_await worker_request(*state.worker_calls, endpoint, "/cancel", about, kWorkerPollTimeout);
        // A failed progress poll is skipped; the next pass asks again.
        Result<Json> progress = co_await worker_request(*state.worker_calls, endpoint, "/progress", about,
                                                        kWorkerPollTimeout);
        if (progress) co_await copy_progress(*state.jobs, id, *progress);
    }
    co_return std::move(wait->result);
}

// Gives the follow its own strand on the caller's executor. The loop returns only once result
// holds a value, so *result is sound here.
asio::awaitable<Result<Json>> follow_render(const JobServices& state, const WorkerEndpoint& endpoint, const std::string& id,
                                            const Json& body) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    std::optional<Result<Json>> result =
        co_await asio::co_spawn(strand, follow_on_strand(state, endpoint, id, body), asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace

Result<RenderPlan> plan_render(const fs::path& home, const JobRecord& job) {
    const std::string id(json_text(job, "id"));
    JobParams params = job_params_from_json(json_member_or_null(job, "params"));
    const MovieParams* movie = movie_params(params);
    const auto* scene = std::get_if<SceneParams>(&params);
    // Only a movie whose quality is exactly "final" asks for the video and director models; a
    // picture job has no movie params at all.
    const bool final = movie && movie->quality == "final";

    RenderPlan plan;
    plan.picture = !movie;
    RenderRequest request;
    request.id = id;

    if (plan.picture) {
        auto model = model_for_job(home, "image");
        if (!model) return fail(std::string(kNeedPictureModelText));
        request.image_model = model_ref(*model);
    } else {
        auto picture = upload_path(home, movie->image.value_or(""));
        if (!picture) return fail(std::string(kPictureGoneText));
        request.image_path = picture->string();
    }
    // Here a missing video model fails the job, while a scene below only adds one when it is
    // chosen.
    if (final && movie->mode == "move") {
        auto video = model_for_job(home, "video");
        if (!video) return fail(std::string(kNeedVideoModelText));
        request.video_model = model_ref(*video);
        // Anything but false, a missing member too, leaves the director on.
        if (!flag_false(load_settings(home), "autoDirect"))
            if (auto director = model_for_job(home, "director")) request.director_model = model_ref(*director);
    }
    if (scene) {
        if (auto fill = model_for_job(home, "fill")) request.fill_model = (fill->folder / "big-lama.pt").string();
        // A missing realism counts as wanting video; only a given value of 0 or below skips the
        // video model.
        const bool without_video = scene->realism && *scene->realism <= 0;
        if (final && !without_video)
            if (auto video = model_for_job(home, "video")) request.video_model = model_ref(*video);
    }

    // The id becomes part of a file name; the store never runs another kind.
    if (!valid_job_id(id)) return fail("this job's id is damaged");
    // The timestamp is taken now, so the output's day folder is the day the render is planned.
    plan.relative = output_relative_path(utc_timestamp(), output_slug(params), id, plan.picture);
    plan.full = outputs_dir(home) / plan.relative;
    std::error_code ec;
    // The error_code form reports a failure without throwing; a folder that already exists is no
    // error.
    fs::create_directories(plan.full.parent_path(), ec);
    if (ec) return fail(ec.message());
    request.output_path = plan.full.string();
    // The worker gets the masks themselves; the job holds their names.
    if (Status masks = load_job_masks(home, params); !masks) return fail(masks.error());
    request.params = std::move(params);
    plan.body = render_request_json(request);
    return plan;
}

asio::awaitable<Result<std::string>> run_job(const JobServices& state, const JobRecord& job) {
    const std::string id(json_text(job, "id"));
    // Planning reads settings and uploads and creates folders, so it runs in the file pool; the
    // lambda copies home and the job because it may outlive this frame.
    auto prepare = [home = state.home, job] { return plan_render(home, job); };
    Result<RenderPlan> plan = co_await run_blocking(*state.blocking, prepare);
    if (!plan) co_return fail(plan.error());

    WorkerEndpoint endpoint;
    {
        WorkerSlot& slot = *state.worker;
        // The slot is locked only while the worker is made sure of, and the job message is set
        // under it: slot before job list, as the lock order requires.
        auto slot_guard = co_await slot.mutex.lock();
        co_await set_message(*state.jobs, id, "starting the Python worker");
        Status started = co_await ensure_worker(slot, state.home, *state.blocking);
        if (!started) co_return fail(started.error());
        endpoint = worker_endpoint(slot);
    }
    // Tool routes may use the worker while it renders: the slot is free again.
    Result<Json> rendered = co_await follow_render(state, endpoint, id, plan->body);
    // Whether the unfinished file could be removed is not checked; the job fails with the render's
    // own error.
    if (!rendered) {
        // A worker that died or failed mid-movie leaves its temporary file.
        auto clear = [output = plan->full] { return remove_unfinished_movie(output); };
        (void)co_await run_blocking(*state.blocking, clear);
        co_return fail(rendered.error());
    }
    co_return co_await finish_result(state, job, *plan);
}

// Takes the services by value so they live as long as the loop.
asio::awaitable<void> job_queue_loop(JobServices state) {
    JobStore& store = *state.jobs;
    while (!store.stopping()) {
        // take_next marks the job running and saves before the render starts.
        std::optional<JobRecord> job = co_await store.take_next();
        if (!job) {
            co_await store.wait_for_work();
            continue;
        }
        const std::string id(json_text(*job, "id"));
        // A placeholder only: each path below replaces it.
        Result<std::string> outcome = fail(std::string());
        try {
            outcome = co_await run_job(state, *job);
        } catch (const std::exception& e) {
            // The loop must outlive any one job.
            outcome = fail(fmt::format("the job runner met an unexpected error ({})", e.what()));
        } catch (...) {
            outcome = fail(std::string("the job runner met an unexpected error"));
        }
        // A render cut short by the server's stop is no failure of the job.
        if (store.stopping()) break;
        const bool failed = co_await store.finish(id, outcome);
        // finish reports a failure only when the job ended failed, so cancelled jobs are not
        // logged.
        if (failed) log_line(state.home, fmt::format("job {} failed: {}", id, outcome.error()));
    }
}

void stop_job_queue(JobStore& store) { store.stop(); }

}  // namespace bc
