#pragma once
// The job routes: the caller's jobs, a new job, and cancelling one. Open to
// the owner and to key holders; a key holder sees and cancels only its own.

#include "http/http.hpp"

namespace bc {

struct Context;

// GET /api/jobs: the caller's job views, oldest first.
asio::awaitable<Response> list_jobs_handler(Context& ctx);
// POST /api/jobs: checks the request, stores a queued job, wakes the queue; its view.
asio::awaitable<Response> create_job_handler(Context& ctx);
// POST /api/jobs/:id/cancel: {ok} for a job the caller sees, whatever its state.
asio::awaitable<Response> cancel_job_handler(Context& ctx);

}  // namespace bc
