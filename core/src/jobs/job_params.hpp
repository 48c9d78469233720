#pragma once
// A job's params, typed: what the checks of POST /api/jobs give, what
// jobs.json keeps under `params` and what the worker's "/render" gets
// (docs/worker-protocol.md). Every member is optional, because a record
// comes back from jobs.json as it was written; a member that is missing or
// of another type reads as the default its reader names. Members this build
// does not know, and known ones of another type, stay in `rest` and are
// written back as they were, so that a record of a newer build (or a hand
// edit) survives every rewrite.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json_text.hpp"

namespace bc {

enum class JobRequestKind { Picture, Scene, Motion };

// A selection mask as params hold it: the mask itself (a request, the
// worker's request, a record of an older build) or the name it is stored
// under (storage/masks.hpp; a record). Both are texts in JSON; a text of a
// stored mask's form is a name. An empty text is no mask.
struct MaskData {
    std::string text;
};
struct MaskName {
    std::string name;
};
using Mask = std::variant<MaskData, MaskName>;

// The mask a text in params stands for, and the text back.
Mask mask_from_text(std::string_view text);
const std::string& mask_text(const Mask& mask);

// `kind` "image" is a picture, else `mode` "scene" a scene, else a move or stretch.
JobRequestKind job_request_kind(const Json& body);

// Members every kind has.
struct CommonParams {
    std::optional<std::string> kind;  // "image" or "video"
    std::optional<std::string> prompt;
    std::optional<std::int64_t> seed;
    std::optional<std::string> title;
    Json rest = Json::object();  // every other member, as it came

    template <class Self, class Visit>
    static void each(Self& p, Visit&& v) {
        v("kind", p.kind);
        v("prompt", p.prompt);
        v("seed", p.seed);
        v("title", p.title);
    }
};

struct PictureParams : CommonParams {
    std::optional<std::uint64_t> width, height, steps;

    template <class Self, class Visit>
    static void each(Self& p, Visit&& v) {
        CommonParams::each(p, v);
        v("width", p.width);
        v("height", p.height);
        v("steps", p.steps);
    }
};

// Members of every movie: moves, stretches and scenes.
struct MovieParams : CommonParams {
    std::optional<std::string> mode;     // "move", "stretch" or "scene"
    std::optional<std::string> quality;  // "preview" or "final"
    std::optional<std::string> gait;
    std::optional<std::string> image;    // the picture's upload id
    std::optional<std::uint64_t> frames;
    std::optional<double> seconds;

    template <class Self, class Visit>
    static void each(Self& p, Visit&& v) {
        CommonParams::each(p, v);
        v("mode", p.mode);
        v("quality", p.quality);
        v("gait", p.gait);
        v("image", p.image);
        v("frames", p.frames);
        v("seconds", p.seconds);
    }
};

// A move or stretch, preview or final.
struct MotionParams : MovieParams {
    std::optional<Mask> mask, parent_mask;
    std::optional<std::uint64_t> level, steps;
    std::optional<Json> path;  // [x, y] points

    template <class Self, class Visit>
    static void each(Self& p, Visit&& v) {
        MovieParams::each(p, v);
        v("mask", p.mask);
        v("parent_mask", p.parent_mask);
        v("level", p.level);
        v("steps", p.steps);
        v("path", p.path);
    }
};

// Where a scene object ends, against where it starts.
struct ScenePlacement {
    std::optional<double> dx, dy, rot, scale, depth, yaw, pitch;
    Json rest = Json::object();

    template <class Self, class Visit>
    static void each(Self& p, Visit&& v) {
        v("dx", p.dx);
        v("dy", p.dy);
        v("rot", p.rot);
        v("scale", p.scale);
        v("depth", p.depth);
        v("yaw", p.yaw);
        v("pitch", p.pitch);
    }
};

struct SceneObject {
    std::optional<Mask> mask, parent_mask;
    std::optional<std::string> name, easing, gait;
    std::optional<ScenePlacement> end;
    std::optional<double> distortion;
    std::optional<bool> main;
    Json rest = Json::object();

    template <class Self, class Visit>
    static void each(Self& p, Visit&& v) {
        v("mask", p.mask);
        v("parent_mask", p.parent_mask);
        v("name", p.name);
        v("end", p.end);
        v("easing", p.easing);
        v("gait", p.gait);
        v("distortion", p.distortion);
        v("main", p.main);
    }
};

struct SceneCamera {
    std::optional<std::string> easing;
    std::optional<double> follow, orbit;
    Json rest = Json::object();

    template <class Self, class Visit>
    static void each(Self& p, Visit&& v) {
        v("easing", p.easing);
        v("follow", p.follow);
        v("orbit", p.orbit);
    }
};

struct SceneParams : MovieParams {
    std::optional<std::vector<SceneObject>> objects;
    std::optional<SceneCamera> camera;
    std::optional<std::uint64_t> width, height;  // 0 by 0: the picture's own size
    std::optional<bool> lighting;
    std::optional<double> realism, surroundings;

    template <class Self, class Visit>
    static void each(Self& p, Visit&& v) {
        MovieParams::each(p, v);
        v("objects", p.objects);
        v("camera", p.camera);
        v("width", p.width);
        v("height", p.height);
        v("lighting", p.lighting);
        v("realism", p.realism);
        v("surroundings", p.surroundings);
    }
};

using JobParams = std::variant<PictureParams, MotionParams, SceneParams>;

// The params' JSON: `rest` with the members that are set over it.
Json job_params_json(const JobParams& params);
// The reverse, the kind picked as job_request_kind picks it; a value that is
// no object is kept whole in `rest` and written back as it was.
JobParams job_params_from_json(const Json& params);

const CommonParams& common_params(const JobParams& params);
// The movie part of a move, stretch or scene; nullptr for a picture.
const MovieParams* movie_params(const JobParams& params);

}  // namespace bc
