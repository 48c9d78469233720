#pragma once
// The body of the worker's POST /render, as docs/worker-protocol.md describes
// it (worker.py reads the same names): the job's params as they are, with
// what the server adds over them. Members this build does not know stay in
// the params' `rest` and travel on.

#include <optional>
#include <string>

#include "jobs/job_params.hpp"
#include "json_text.hpp"

namespace bc {

// A model folder and the kind of model in it (the catalog entry's `kind`).
struct ModelRef {
    std::string folder;
    Json kind;  // a text, or null when the entry names none
};

struct RenderRequest {
    std::string id;
    std::string output_path;
    std::optional<std::string> image_path;  // movies: the picture's file
    std::optional<ModelRef> image_model;     // pictures: `image_model`, `image_kind`
    std::optional<ModelRef> video_model;     // final moves and scenes: `video_model`, `video_kind`
    std::optional<ModelRef> director_model;  // final moves: `director_model`, `director_kind`
    std::optional<std::string> fill_model;   // scenes: the fill model's weights file
    JobParams params;                        // the job's params (masks themselves here)
};

// `params` first, then the members above over them.
Json render_request_json(const RenderRequest& request);

}  // namespace bc
