/*
 * Converts job params between JSON and their typed structs. from_object copies the whole object
 * into `rest`. Then, for each member listed by the struct's `each`, it reads the member with the
 * reader for its type and, only if that read succeeds, removes it from `rest`. object_json goes
 * the other way and writes every set member over a copy of `rest`. A member of an unexpected type
 * therefore stays in `rest` and comes back unchanged.
 */
#include "jobs/job_params.hpp"

#include <limits>
#include <type_traits>
#include <utility>

#include "storage/masks.hpp"

namespace bc {

namespace {

// A struct of params: its members are listed by `each` and the rest kept apart.
template <class S>
concept ParamsObject = requires(S& s) { s.rest; };

// Declared ahead because the readers and writers for nested structs call these two.
template <ParamsObject S>
S from_object(const Json& json);
template <ParamsObject S>
Json object_json(const S& params);

// Each reader takes only a value of its own JSON type, so that writing the
// member back gives the same JSON; anything else stays in `rest`.
bool read(const Json& json, std::string& out) {
    if (!json.is_string()) return false;
    out = json.get<std::string>();
    return true;
}

bool read(const Json& json, Mask& out) {
    if (!json.is_string()) return false;
    out = mask_from_text(json.get_ref<const std::string&>());
    return true;
}

bool read(const Json& json, std::uint64_t& out) {
    // A negative integer is refused. A value parsed as signed but non-negative, such as 5, is
    // still accepted.
    if (json.is_number_unsigned()) out = json.get<std::uint64_t>();
    else if (json.is_number_integer() && json.get<std::int64_t>() >= 0) out = json.get<std::uint64_t>();
    else return false;
    return true;
}

bool read(const Json& json, std::int64_t& out) {
    // An unsigned value above the int64 maximum (9223372036854775807) does not fit and is refused.
    if (json.is_number_unsigned()) {
        if (json.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
    } else if (!json.is_number_integer()) {
        return false;
    }
    out = json.get<std::int64_t>();
    return true;
}

// A whole number read here is written back as a float: the same number.
bool read(const Json& json, double& out) {
    if (!json.is_number()) return false;
    out = json.get<double>();
    return true;
}

bool read(const Json& json, bool& out) {
    if (!json.is_boolean()) return false;
    out = json.get<bool>();
    return true;
}

// Accepts any JSON value, so a member of this type, such as `path`, never stays behind in `rest`.
bool read(const Json& json, Json& out) {
    out = json;
    return true;
}

template <ParamsObject S>
bool read(const Json& json, S& out) {
    if (!json.is_object()) return false;
    out = from_object<S>(json);
    return true;
}

template <ParamsObject S>
bool read(const Json& json, std::vector<S>& out) {
    if (!json.is_array()) return false;
    for (const Json& element : json)
        if (!element.is_object()) return false;
    out.clear();
    for (const Json& element : json) out.push_back(from_object<S>(element));
    return true;
}

// Names and inline data are both written back as their text.
Json write(const Mask& mask) { return Json(mask_text(mask)); }

template <class T>
Json write(const T& value) {
    if constexpr (ParamsObject<T>) {
        return object_json(value);
    } else {
        return Json(value);
    }
}

template <ParamsObject S>
Json write(const std::vector<S>& values) {
    Json array = Json::array();
    for (const S& value : values) array.push_back(object_json(value));
    return array;
}

template <ParamsObject S>
S from_object(const Json& json) {
    S params;
    params.rest = json;
    if (!json.is_object()) return params;
    S::each(params, [&params](std::string_view key, auto& member) {
        auto found = params.rest.find(key);
        if (found == params.rest.end()) return;
        // `value_type` is the optional's inner type. Reading into a temporary keeps the member
        // unset when the reader refuses the value.
        typename std::decay_t<decltype(member)>::value_type value{};
        if (!read(*found, value)) return;
        member = std::move(value);
        params.rest.erase(found);
    });
    return params;
}

template <ParamsObject S>
Json object_json(const S& params) {
    // A `rest` that is not an object, which comes from params that were not an object, is returned
    // whole, with no members written over it.
    if (!params.rest.is_object()) return params.rest;
    Json json = params.rest;
    S::each(params, [&json](std::string_view key, const auto& member) {
        if (member) json[std::string(key)] = write(*member);
    });
    return json;
}

}  // namespace

// A text in the stored-mask name form becomes a name. Any other text, including an empty one,
// becomes mask data.
Mask mask_from_text(std::string_view text) {
    if (is_mask_name(text)) return MaskName{std::string(text)};
    return MaskData{std::string(text)};
}

const std::string& mask_text(const Mask& mask) {
    if (const auto* name = std::get_if<MaskName>(&mask)) return name->name;
    return std::get<MaskData>(mask).text;
}

JobRequestKind job_request_kind(const Json& body) {
    // `kind` is checked before `mode`, so a body with kind "image" and mode "scene" is a picture.
    if (json_text(body, "kind") == "image") return JobRequestKind::Picture;
    if (json_text(body, "mode") == "scene") return JobRequestKind::Scene;
    return JobRequestKind::Motion;
}

Json job_params_json(const JobParams& params) {
    return std::visit([](const auto& p) { return object_json(p); }, params);
}

JobParams job_params_from_json(const Json& params) {
    switch (job_request_kind(params)) {
        case JobRequestKind::Picture:
            return from_object<PictureParams>(params);
        case JobRequestKind::Scene:
            return from_object<SceneParams>(params);
        case JobRequestKind::Motion:
            break;
    }
    // Motion is the choice for anything that is neither a picture nor a scene.
    return from_object<MotionParams>(params);
}

const CommonParams& common_params(const JobParams& params) {
    // Every alternative derives from CommonParams, so each visit can return a reference to that
    // base.
    return std::visit([](const auto& p) -> const CommonParams& { return p; }, params);
}

const MovieParams* movie_params(const JobParams& params) {
    // MotionParams and SceneParams both derive from MovieParams. For a picture, the second get_if
    // returns nullptr.
    if (const auto* motion = std::get_if<MotionParams>(&params)) return motion;
    return std::get_if<SceneParams>(&params);
}

}  // namespace bc
