#include "server/job_routes.hpp"

#include "home/home.hpp"
#include "http/replies.hpp"
#include "async/async.hpp"
#include "jobs/job_masks.hpp"
#include "jobs/job_requests.hpp"
#include "jobs/job_store.hpp"
#include "models/choice.hpp"
#include "server/app_state.hpp"
#include "server/caller.hpp"
#include "server/context.hpp"

namespace bc {

namespace {

// Only whether a role has a model matters here; the runner picks the model itself.
bool model_chosen(const std::filesystem::path& home, std::string_view role) {
    return model_for_job(home, role).has_value();
}

}  // namespace

asio::awaitable<Response> list_jobs_handler(Context& ctx) {
    const Caller caller = ctx.caller();
    if (auto refusal = refuse_nobody(caller)) co_return *refusal;
    co_return json_response(co_await list_jobs(*ctx.state.jobs, caller.viewer()));
}

asio::awaitable<Response> create_job_handler(Context& ctx) {
    const Caller caller = ctx.caller();
    if (auto refusal = refuse_nobody(caller)) co_return *refusal;
    // The checks read files and the masks are written apart: off the I/O threads.
    auto check = [home = ctx.state.home, body = std::move(ctx.json)]() -> Result<JobParams> {
        Result<JobParams> checked =
            check_job_request(home, body, [&home](std::string_view role) { return model_chosen(home, role); });
        if (!checked) return checked;
        if (Status stored = store_job_masks(home, *checked); !stored) return fail(ErrorKind::Io, stored.error());
        return checked;
    };
    Result<JobParams> params = co_await run_blocking(*ctx.state.blocking, check);
    if (!params) co_return error_reply(params.failure());
    JobRecord record = new_job_record(caller.viewer().name(), *params);
    JobView view = job_view(record);
    co_await add_job(*ctx.state.jobs, std::move(record));
    co_return json_response(view);
}

asio::awaitable<Response> cancel_job_handler(Context& ctx) {
    const Caller caller = ctx.caller();
    if (auto refusal = refuse_nobody(caller)) co_return *refusal;
    // Another key holder's job is answered like one that does not exist.
    if (!co_await ctx.state.jobs->cancel(ctx.param("id"), caller.viewer())) co_return error_reply(ErrorKind::Invalid, "no such job");
    co_return ok_reply();
}

}  // namespace bc
