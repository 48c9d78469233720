#include "jobs/job_masks.hpp"

#include <optional>
#include <string>

#include "storage/masks.hpp"

namespace bc {

namespace {

// Runs `each` on every mask text that is not empty: a move's own and each scene object's.
template <class F>
Status each_mask(JobParams& params, F&& each) {
    auto in = [&each](std::optional<std::string>& mask) -> Status {
        if (!mask || mask->empty()) return {};
        return each(*mask);
    };
    if (auto* motion = std::get_if<MotionParams>(&params)) {
        if (Status done = in(motion->mask); !done) return done;
        return in(motion->parent_mask);
    }
    if (auto* scene = std::get_if<SceneParams>(&params); scene && scene->objects)
        for (SceneObject& object : *scene->objects) {
            if (Status done = in(object.mask); !done) return done;
            if (Status done = in(object.parent_mask); !done) return done;
        }
    return {};
}

}  // namespace

Status store_job_masks(const std::filesystem::path& home, JobParams& params, bool* changed) {
    return each_mask(params, [&](std::string& text) -> Status {
        if (is_mask_name(text)) return {};
        Result<std::string> name = store_mask(home, text);
        if (!name) return fail(name.error());
        text = std::move(name).value();
        if (changed) *changed = true;
        return {};
    });
}

Status load_job_masks(const std::filesystem::path& home, JobParams& params) {
    return each_mask(params, [&](std::string& text) -> Status {
        if (!is_mask_name(text)) return {};
        std::optional<std::string> mask = read_mask(home, text);
        if (!mask) return fail("the selection of this job is gone");
        text = std::move(*mask);
        return {};
    });
}

}  // namespace bc
