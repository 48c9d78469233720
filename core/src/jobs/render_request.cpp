#include "jobs/render_request.hpp"

#include <string_view>

namespace bc {

namespace {

struct ModelKeys {
    std::string_view folder, kind;
    std::optional<ModelRef> RenderRequest::*member;
};

constexpr ModelKeys kModels[] = {{"image_model", "image_kind", &RenderRequest::image_model},
                                 {"video_model", "video_kind", &RenderRequest::video_model},
                                 {"director_model", "director_kind", &RenderRequest::director_model}};

std::optional<std::string> take_text(Json& object, std::string_view key) {
    auto member = object.find(key);
    if (member == object.end()) return std::nullopt;
    std::optional<std::string> text;
    if (member->is_string()) text = member->get<std::string>();
    else return std::nullopt;  // a member of another type stays in params
    object.erase(member);
    return text;
}

}  // namespace

Json render_request_json(const RenderRequest& request) {
    Json body = job_params_json(request.params);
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

RenderRequest render_request_from_json(const Json& body) {
    RenderRequest request;
    Json rest = body.is_object() ? body : Json::object();
    request.id = take_text(rest, "id").value_or("");
    request.output_path = take_text(rest, "output_path").value_or("");
    request.image_path = take_text(rest, "image_path");
    for (const ModelKeys& keys : kModels) {
        std::optional<std::string> folder = take_text(rest, keys.folder);
        if (!folder) continue;
        Json kind;
        if (auto k = rest.find(keys.kind); k != rest.end()) {
            kind = *k;
            rest.erase(k);
        }
        request.*keys.member = ModelRef{std::move(*folder), std::move(kind)};
    }
    request.fill_model = take_text(rest, "fill_model");
    request.params = job_params_from_json(rest);
    return request;
}

}  // namespace bc
