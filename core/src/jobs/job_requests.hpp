#pragma once
// The checks of POST /api/jobs: which request a body is, and for each kind
// the check that refuses it with one sentence or gives the job's params.
// Members of the wrong JSON type count as missing unless a check names an
// error for them; text limits count characters and keep the first ones.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "jobs/job_params.hpp"
#include "json_text.hpp"
#include "result.hpp"
#include "storage/picture_size.hpp"

namespace bc {

// A movie's length that is missing or of the wrong type.
inline constexpr std::string_view kFramesError = "frames: give the movie's length as a whole number of frames, 2 to 241";
inline constexpr std::string_view kSecondsError = "seconds: give the movie's length in seconds, a number from 0.1 to 30";

// Each check gives every member of its kind's params (jobs/job_params.hpp)
// and none of the request's others. A path's points and an object's end
// move (dx, dy) are held near the picture as it is shown (near_picture).

// {kind "image", prompt, width, height, steps, seed, title}.
Result<JobParams> validate_picture_request(const Json& body);
// {kind "video", mode, quality, gait, image, mask, parent_mask, level, path,
// frames, seconds, prompt, steps, seed, title}; the direct route uses it too.
Result<JobParams> validate_motion_request(const std::filesystem::path& home, const Json& body);
// {camera, frames, gait "glide", height, width, image, kind "video", lighting,
// mode "scene", objects, prompt, quality, realism, seconds, seed,
// surroundings, title}.
Result<JobParams> validate_scene_request(const std::filesystem::path& home, const Json& body);

// The member as a float when it is a number within [low, high]; the default
// when it (or the object) is missing or null; else "{key}: {low} to {high}".
Result<double> number_in_range(const Json& object, std::string_view key, double low, double high, double fallback);

// Whether a point given in picture pixels is finite and lies no further
// outside the picture than ten times its size; any finite point when the
// picture's size is unknown.
bool near_picture(double x, double y, const std::optional<PictureSize>& picture);

// 0 to 2147483647 from the system's random generator.
std::int64_t random_seed();

// Whether a model is chosen for a role ("image", "video", ...).
using ModelChosen = std::function<bool(std::string_view role)>;

// The whole check of a job request in its order: the picture model first,
// then the request's own check, then the video model of a final move.
Result<JobParams> check_job_request(const std::filesystem::path& home, const Json& body,
                                    const ModelChosen& model_chosen);

}  // namespace bc
