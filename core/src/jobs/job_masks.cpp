/*
 * Walks the masks in a job's params, which are a motion's own pair or the pair of each scene
 * object, and switches each mask between inline text and stored name. store_job_masks writes
 * inline masks to storage under `home` and puts their names in their place. load_job_masks reads
 * named masks back so the worker gets the mask data. A picture has no masks, so both functions
 * succeed without changing anything.
 */
#include "jobs/job_masks.hpp"

#include <optional>
#include <string>

#include "storage/masks.hpp"

namespace bc {

namespace {

// Runs `each` on every mask that is not empty: a move's own and each scene object's.
template <class F>
Status each_mask(JobParams& params, F&& each) {
    // A missing mask or an empty text is skipped. The first failure stops the walk, and masks
    // replaced before it stay replaced.
    auto in = [&each](std::optional<Mask>& mask) -> Status {
        if (!mask || mask_text(*mask).empty()) return {};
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
    return each_mask(params, [&](Mask& mask) -> Status {
        const auto* data = std::get_if<MaskData>(&mask);
        if (!data) return {};
        Result<std::string> name = store_mask(home, data->text);
        // A storage failure is reported as an I/O error, which http_status maps to 500.
        if (!name) return fail(ErrorKind::Io, name.error());
        mask = MaskName{std::move(name).value()};
        if (changed) *changed = true;
        return {};
    });
}

Status load_job_masks(const std::filesystem::path& home, JobParams& params) {
    return each_mask(params, [&](Mask& mask) -> Status {
        const auto* name = std::get_if<MaskName>(&mask);
        if (!name) return {};
        std::optional<std::string> data = read_mask(home, name->name);
        // A named mask that can no longer be read fails the whole load, and the worker request is
        // not built.
        if (!data) return fail("the selection of this job is gone");
        mask = MaskData{std::move(*data)};
        return {};
    });
}

}  // namespace bc
