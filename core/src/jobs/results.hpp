#pragma once
// The result step after a render the worker reported finished: the output
// must be there; a picture is also stored as an upload (so it can be the
// picture of a movie) and its job gets that name as `image`; and one line
// describing the result is added to the library.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "jobs/job_services.hpp"
#include "jobs/job_store.hpp"
#include "result.hpp"

namespace bc {

struct RenderPlan;

// The relative output path, or the text the job fails with.
boost::asio::awaitable<Result<std::string>> finish_result(const JobServices& state, const JobRecord& job,
                                                          const RenderPlan& plan);

}  // namespace bc
