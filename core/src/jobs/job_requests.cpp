/*
 * Checks the JSON body of a job request and builds typed params from it. check_job_request picks
 * picture, scene or motion the way job_request_kind does, runs that kind's validator, and asks
 * `model_chosen` for the model the job needs. Each validator checks members in a fixed order and
 * returns the first failure, whose text names the member and its range. Accepted values are
 * clamped, defaulted, rounded or cut before they go into the params. Limits relative to the
 * picture use the uploaded picture's shown size when it can be read; when it cannot, those limits
 * are skipped.
 */
#include "jobs/job_requests.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "home/home.hpp"
#include "storage/picture_size.hpp"
#include "storage/uploads.hpp"
#include "unicode_text.hpp"

namespace bc {

namespace {

constexpr std::array<std::string_view, 5> kGaits = {"still", "walk", "jog", "run", "glide"};
constexpr std::array<std::string_view, 6> kEasings = {"smooth",   "fast-to-slow", "slow-to-fast",
                                                      "constant", "bounce",       "overshoot"};
// A mask text longer than this many bytes counts as not given, just like an empty one.
constexpr std::size_t kMaxMaskBytes = 30'000'000;
constexpr std::string_view kStepsText = "steps: 1 to 100 (0: the model's own)";
constexpr std::string_view kPathFarText = "path: a point lies too far outside the picture";
// How far outside the picture a point or a move may reach, in picture sizes.
constexpr double kReachOutside = 10;

// A JSON number written without fraction or exponent, 0 or more.
std::optional<std::uint64_t> whole_number(const Json& object, std::string_view key) {
    return json_whole_number(json_member(object, key));
}

// A whole number from 0 to the largest signed 64-bit value.
std::optional<std::int64_t> given_seed(const Json& body) {
    // A seed above the int64 maximum is treated like a missing or non-whole one, so seed_or_random
    // then draws a random seed.
    std::optional<std::uint64_t> seed = whole_number(body, "seed");
    if (!seed || *seed > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*seed);
}

std::int64_t seed_or_random(const Json& body) {
    std::optional<std::int64_t> seed = given_seed(body);
    return seed ? *seed : random_seed();
}

// A text member that must be one of `names` when it is a text at all.
template <std::size_t N>
Result<std::string> one_of(const Json& object, std::string_view key, const std::array<std::string_view, N>& names,
                           std::string_view fallback, std::string_view error) {
    // Example: gait "fly" fails with `error`, while a missing gait falls back to the default.
    const std::string* value = json_string(object, key);
    if (!value) return std::string(fallback);
    if (std::find(names.begin(), names.end(), *value) == names.end()) return fail(std::string(error));
    return *value;
}

std::string gait_error() { return fmt::format("gait: one of {}", fmt::join(kGaits, ", ")); }

bool mask_given(const Json& object, std::string_view key) {
    const std::string* mask = json_string(object, key);
    return mask && !mask->empty() && mask->size() <= kMaxMaskBytes;
}

bool point(const Json& p) { return p.is_array() && p.size() == 2 && p[0].is_number() && p[1].is_number(); }

// frames (whole), then seconds (any number), then their ranges.
Status check_timing(const Json& body) {
    // All type checks run before any range check, so a body with neither member reports frames
    // first.
    std::optional<std::uint64_t> frames = whole_number(body, "frames");
    if (!frames) return fail(std::string(kFramesError));
    const Json* seconds = json_member(body, "seconds");
    if (!seconds || !seconds->is_number()) return fail(std::string(kSecondsError));
    if (*frames < 2 || *frames > 241) return fail("frames: 2 to 241");
    const double s = seconds->get<double>();
    if (s < 0.1 || s > 30) return fail("seconds: 0.1 to 30");
    return {};
}

enum class Axis { None, X, Y };

// One end-placement member with its range and default. `member` points into ScenePlacement, so
// scene_object fills all seven members in one loop.
struct Ranged {
    std::string_view key;
    std::optional<double> ScenePlacement::*member;
    double low, high, fallback;
    Axis along = Axis::None;  // a move in picture pixels along this axis
};

constexpr std::array<Ranged, 7> kEndPlacement = {{{"dx", &ScenePlacement::dx, -20000, 20000, 0, Axis::X},
                                                   {"dy", &ScenePlacement::dy, -20000, 20000, 0, Axis::Y},
                                                   {"rot", &ScenePlacement::rot, -3600, 3600, 0},
                                                   {"scale", &ScenePlacement::scale, 0.05, 20, 1},
                                                   {"depth", &ScenePlacement::depth, 0.2, 10, 1},
                                                   {"yaw", &ScenePlacement::yaw, -3600, 3600, 0},
                                                   {"pitch", &ScenePlacement::pitch, -90, 90, 0}}};

// A move along an axis reaches at most kReachOutside picture sizes.
Ranged within_reach(Ranged r, const std::optional<PictureSize>& picture) {
    // Example: for a picture 1000 pixels wide, dx narrows from ±20000 to ±10000. Rotation, scale,
    // depth, yaw and pitch have no axis and keep their fixed ranges.
    if (!picture || r.along == Axis::None) return r;
    const double side = r.along == Axis::X ? picture->width : picture->height;
    r.high = std::min(r.high, kReachOutside * side);
    r.low = std::max(r.low, -kReachOutside * side);
    return r;
}

Result<SceneObject> scene_object(const Json& element, const std::optional<PictureSize>& picture) {
    // An element that is not an object is read as an empty object, so it fails because its mask is
    // missing.
    const Json object = element.is_object() ? element : Json::object();
    if (!mask_given(object, "mask")) return fail("every object needs its selection");
    auto easing = one_of(object, "easing", kEasings, "smooth",
                         fmt::format("easing: one of {}", fmt::join(kEasings, ", ")));
    if (!easing) return fail(easing.error());
    auto gait = one_of(object, "gait", kGaits, "glide", gait_error());
    if (!gait) return fail(gait.error());
    const Json* end_given = json_member(object, "end");
    // A missing `end` is read as a null value rather than as an object.
    const Json end_object = end_given ? *end_given : Json();
    ScenePlacement end;
    for (const Ranged& given : kEndPlacement) {
        const Ranged r = within_reach(given, picture);
        Result<double> v = number_in_range(end_object, r.key, r.low, r.high, r.fallback);
        if (!v) return fail(v.error());
        end.*r.member = *v;
    }
    Result<double> distortion = number_in_range(object, "distortion", 0, 1, 0);
    if (!distortion) return fail(distortion.error());
    const Json* main = json_member(object, "main");
    SceneObject checked;
    // mask_given has already confirmed that this member is a non-empty text, so json_string
    // returns a pointer here.
    checked.mask = mask_from_text(*json_string(object, "mask"));
    checked.parent_mask = mask_from_text(json_text(object, "parent_mask"));
    checked.name = first_chars(json_text(object, "name"), 40);
    checked.end = std::move(end);
    checked.easing = std::move(easing).value();
    checked.gait = std::move(gait).value();
    checked.distortion = *distortion;
    // Only a JSON true makes the object main; a missing member or any other value gives false.
    checked.main = main && main->is_boolean() && main->get<bool>();
    return checked;
}

}  // namespace

// A point must be finite and lie within kReachOutside picture sizes beyond each edge. Example: a
// 100 by 50 picture accepts x from -1000 to 1100 and y from -500 to 550. With no size known, any
// finite point passes.
bool near_picture(double x, double y, const std::optional<PictureSize>& picture) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    if (!picture) return true;
    const double w = picture->width, h = picture->height;
    const double reach_x = kReachOutside * w, reach_y = kReachOutside * h;
    return x >= -reach_x && x <= w + reach_x && y >= -reach_y && y <= h + reach_y;
}

// A missing or null member gives the fallback. A non-number or an out-of-range number fails with a
// message such as "scale: 0.05 to 20".
Result<double> number_in_range(const Json& object, std::string_view key, double low, double high, double fallback) {
    const Json* v = json_member(object, key);
    if (!v || v->is_null()) return fallback;
    if (v->is_number()) {
        const double value = v->get<double>();
        if (value >= low && value <= high) return value;
    }
    return fail(fmt::format("{}: {} to {}", key, low, high));
}

std::int64_t random_seed() {
    // The hex text is parsed as a number and masked to its low 31 bits, so the seed lies between 0
    // and 2147483647.
    const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(random_hex(4), nullptr, 16));
    return static_cast<std::int64_t>(value & 0x7FFF'FFFFu);
}

Result<JobParams> validate_picture_request(const Json& body) {
    // The prompt is trimmed before it is cut to 1500 characters, so a prompt of only spaces counts
    // as empty.
    std::string prompt = first_chars(trim_unicode_space(json_text(body, "prompt")), 1500);
    if (prompt.empty()) return fail("write what the picture should show");
    const std::uint64_t width = whole_number(body, "width").value_or(1280);
    const std::uint64_t height = whole_number(body, "height").value_or(720);
    if (width < 256 || width > 2048 || height < 256 || height > 2048) return fail("width and height: 256 to 2048");
    const std::uint64_t steps = whole_number(body, "steps").value_or(0);
    if (steps > 100) return fail(std::string(kStepsText));
    PictureParams params;
    params.kind = "image";
    // The title is the start of the trimmed prompt, taken before the prompt is moved into the
    // params.
    params.title = first_chars(prompt, 80);
    params.prompt = std::move(prompt);
    // Width and height are rounded down to a multiple of 16. Example: 1000 becomes 992, while 256
    // and 2048 stay as they are.
    params.width = width & ~std::uint64_t{15};
    params.height = height & ~std::uint64_t{15};
    params.steps = steps;
    params.seed = seed_or_random(body);
    return JobParams(std::move(params));
}

Result<JobParams> validate_motion_request(const std::filesystem::path& home, const Json& body) {
    const std::optional<std::filesystem::path> picture = upload_path(home, json_text(body, "image"));
    if (!picture) return fail("upload the picture first");
    const Json* path = json_member(body, "path");
    if (!path || !path->is_array()) return fail("drag to make a path");
    if (path->size() < 2 || path->size() > 2000 || !std::all_of(path->begin(), path->end(), point))
        return fail("the path needs 2 to 2000 points [x, y]");
    // When the picture's size cannot be read, the point loop below only checks that each point is
    // finite.
    const std::optional<PictureSize> size = shown_picture_size(*picture);
    for (const Json& p : *path)
        if (!near_picture(p[0].get<double>(), p[1].get<double>(), size)) return fail(std::string(kPathFarText));
    if (!mask_given(body, "mask")) return fail("select something first (click on it)");
    if (Status timing = check_timing(body); !timing) return fail(timing.error());
    auto gait = one_of(body, "gait", kGaits, "walk", gait_error());
    if (!gait) return fail(gait.error());
    auto mode = one_of(body, "mode", std::array<std::string_view, 2>{"move", "stretch"}, "move",
                       "mode: move or stretch");
    if (!mode) return fail(mode.error());
    auto quality = one_of(body, "quality", std::array<std::string_view, 2>{"preview", "final"}, "preview",
                          "quality: preview or final");
    if (!quality) return fail(quality.error());
    std::string prompt = first_chars(json_text(body, "prompt"), 1000);
    const std::uint64_t steps = whole_number(body, "steps").value_or(0);
    if (steps > 100) return fail(std::string(kStepsText));
    MotionParams params;
    params.kind = "video";
    params.mode = std::move(mode).value();
    params.quality = std::move(quality).value();
    params.gait = std::move(gait).value();
    params.image = json_text(body, "image");
    params.mask = mask_from_text(json_text(body, "mask"));
    params.parent_mask = mask_from_text(json_text(body, "parent_mask"));
    // The level is capped at 2, so 5 becomes 2, and a missing level gives 0.
    params.level = std::min<std::uint64_t>(whole_number(body, "level").value_or(0), 2);
    params.path = *path;
    params.frames = whole_number(body, "frames");
    // check_timing passed, so `seconds` is present and is a number.
    params.seconds = json_member(body, "seconds")->get<double>();
    params.prompt = std::move(prompt);
    params.steps = steps;
    // A move gets a random seed when none is given, while a scene gets 0 instead.
    params.seed = seed_or_random(body);
    params.title = first_chars(json_text(body, "title"), 80);
    return JobParams(std::move(params));
}

Result<JobParams> validate_scene_request(const std::filesystem::path& home, const Json& body) {
    const std::optional<std::filesystem::path> picture = upload_path(home, json_text(body, "image"));
    if (!picture) return fail("upload the picture first");
    const Json* elements = json_member(body, "objects");
    if (!elements || !elements->is_array()) return fail("move at least one object");
    // The count is checked before any object is looked at. Example: 13 objects fail without
    // checking their masks.
    if (elements->empty() || elements->size() > 12) return fail("move 1 to 12 objects");
    const std::optional<PictureSize> size = shown_picture_size(*picture);
    std::vector<SceneObject> objects;
    for (const Json& element : *elements) {
        Result<SceneObject> object = scene_object(element, size);
        if (!object) return fail(object.error());
        objects.push_back(std::move(object).value());
    }
    const Json* camera_given = json_member(body, "camera");
    const Json camera_in = camera_given ? *camera_given : Json();
    // A missing camera leaves `camera_in` null, so easing, follow and orbit all take their
    // defaults.
    auto camera_easing = one_of(camera_in, "easing", kEasings, "smooth", "camera easing");
    if (!camera_easing) return fail(camera_easing.error());
    if (Status timing = check_timing(body); !timing) return fail(timing.error());
    auto quality = one_of(body, "quality", std::array<std::string_view, 2>{"preview", "final"}, "preview",
                          "quality: preview or final");
    if (!quality) return fail(quality.error());
    const std::uint64_t width = whole_number(body, "width").value_or(0);
    const std::uint64_t height = whole_number(body, "height").value_or(0);
    // 0 by 0 keeps the picture's own size. A single zero side, as in 0 by 720, fails the range
    // check.
    if ((width != 0 || height != 0) && (width < 64 || width > 3840 || height < 64 || height > 3840))
        return fail("video size: 64 to 3840 pixels a side");
    Result<double> follow = number_in_range(camera_in, "follow", 0, 1, 0);
    if (!follow) return fail(follow.error());
    Result<double> orbit = number_in_range(camera_in, "orbit", -3600, 3600, 0);
    if (!orbit) return fail(orbit.error());
    Result<double> surroundings = number_in_range(body, "surroundings", 0, 1, 0);
    if (!surroundings) return fail(surroundings.error());
    const Json* lighting = json_member(body, "lighting");
    Result<double> realism = number_in_range(body, "realism", 0, 1, 0.6);
    if (!realism) return fail(realism.error());
    SceneParams params;
    params.kind = "video";
    params.mode = "scene";
    params.quality = std::move(quality).value();
    params.gait = "glide";
    params.image = json_text(body, "image");
    params.frames = whole_number(body, "frames");
    params.seconds = json_member(body, "seconds")->get<double>();
    params.objects = std::move(objects);
    params.camera = SceneCamera{.easing = std::move(camera_easing).value(), .follow = *follow, .orbit = *orbit};
    // The sides are rounded down to even numbers, so 721 becomes 720.
    params.width = width & ~std::uint64_t{1};
    params.height = height & ~std::uint64_t{1};
    // Lighting is on unless the body gives an explicit JSON false.
    params.lighting = !(lighting && lighting->is_boolean()) || lighting->get<bool>();
    params.realism = *realism;
    params.surroundings = *surroundings;
    params.prompt = first_chars(json_text(body, "prompt"), 1000);
    params.seed = given_seed(body).value_or(0);
    params.title = first_chars(json_text(body, "title"), 80);
    return JobParams(std::move(params));
}

Result<JobParams> check_job_request(const std::filesystem::path& home, const Json& body,
                                    const ModelChosen& model_chosen) {
    Result<JobParams> params = fail("");
    switch (job_request_kind(body)) {
        case JobRequestKind::Picture:
            // The picture model is checked before the body, so a missing model is reported even
            // for an otherwise invalid request.
            if (!model_chosen("image")) return fail("making pictures needs a picture model: Models → Z-Image-Turbo");
            params = validate_picture_request(body);
            break;
        case JobRequestKind::Scene:
            params = validate_scene_request(home, body);
            break;
        case JobRequestKind::Motion:
            params = validate_motion_request(home, body);
            break;
    }
    if (!params) return params;
    // A final stretch or scene can be made without a video model; a final move cannot.
    const auto* motion = std::get_if<MotionParams>(&*params);
    // This check runs after validation, so an error in the body is reported before a missing video
    // model. It applies only to a final move; a preview or a stretch passes.
    if (motion && motion->quality == "final" && motion->mode == "move" && !model_chosen("video"))
        return fail("a final video needs a video model: Models → Wan 2.2 TI2V-5B");
    return params;
}

}  // namespace bc
