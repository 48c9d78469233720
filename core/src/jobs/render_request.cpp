/*
 * Turns a RenderRequest into the worker's JSON body: the params' own JSON first, then the server's
 * members written over it, so a params key of the same name is replaced.
 */
#include "jobs/render_request.hpp"

#include <string_view>

namespace bc {

namespace {

// Pairs each model's two body keys with the RenderRequest member that holds it, so one loop writes
// all three.
struct ModelKeys {
    std::string_view folder, kind;
    std::optional<ModelRef> RenderRequest::*member;
};

constexpr ModelKeys kModels[] = {{"image_model", "image_kind", &RenderRequest::image_model},
                                 {"video_model", "video_kind", &RenderRequest::video_model},
                                 {"director_model", "director_kind", &RenderRequest::director_model}};

}  // namespace

Json render_request_json(const RenderRequest& request) {
    Json body = job_params_json(request.params);
    // Params JSON that is not an object is replaced by an empty object so the keys below can be
    // set.
    if (!body.is_object()) body = Json::object();
    body["id"] = request.id;
    if (request.image_path) body["image_path"] = *request.image_path;
    for (const ModelKeys& keys : kModels)
        if (const std::optional<ModelRef>& model = request.*keys.member) {
            body[std::string(keys.folder)] = model->folder;
            body[std::string(keys.kind)] = model->kind;
        }
    if (request.fill_model) body["fill_model"] = *request.fill_model;
    body["output_path"] = request.output_path;
    return body;
}

}  // namespace bc
