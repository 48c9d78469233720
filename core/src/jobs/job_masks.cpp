#include "jobs/job_masks.hpp"

#include <array>
#include <string_view>

#include "storage/masks.hpp"

namespace bc {

namespace {

constexpr std::array<std::string_view, 2> kMaskKeys = {"mask", "parent_mask"};

// Runs `each` on every mask member: the params' own and each scene object's.
template <class F>
Status each_mask(Json& params, F&& each) {
    auto in = [&each](Json& object) -> Status {
        if (!object.is_object()) return {};
        for (std::string_view key : kMaskKeys) {
            auto member = object.find(key);
            if (member == object.end() || !member->is_string() || member->get_ref<std::string&>().empty()) continue;
            if (Status done = each(member->get_ref<std::string&>()); !done) return done;
        }
        return {};
    };
    if (Status done = in(params); !done) return done;
    if (!params.is_object()) return {};
    if (auto objects = params.find("objects"); objects != params.end() && objects->is_array())
        for (Json& object : *objects)
            if (Status done = in(object); !done) return done;
    return {};
}

}  // namespace

Result<Json> store_job_masks(const std::filesystem::path& home, Json params, bool* changed) {
    Status stored = each_mask(params, [&](std::string& text) -> Status {
        if (is_mask_name(text)) return {};
        Result<std::string> name = store_mask(home, text);
        if (!name) return fail(name.error());
        text = std::move(name).value();
        if (changed) *changed = true;
        return {};
    });
    if (!stored) return fail(stored.error());
    return params;
}

Result<Json> load_job_masks(const std::filesystem::path& home, Json body) {
    Status loaded = each_mask(body, [&](std::string& text) -> Status {
        if (!is_mask_name(text)) return {};
        std::optional<std::string> mask = read_mask(home, text);
        if (!mask) return fail("the selection of this job is gone");
        text = std::move(*mask);
        return {};
    });
    if (!loaded) return fail(loaded.error());
    return body;
}

}  // namespace bc
