#include "models/report.hpp"

#include <limits>
#include <optional>
#include <string>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "models/catalog.hpp"
#include "models/choice.hpp"

namespace bc {

namespace {

// The sizes listed in model.json, or nothing when it lists no files.
std::optional<std::uint64_t> listed_bytes(const Json& manifest) {
    const Json* files = json_member(manifest, "files");
    if (!files || !files->is_array()) return std::nullopt;
    std::uint64_t sum = 0;
    for (const Json& f : *files) sum = add_sizes(sum, size_value(json_member(f, "size")).value_or(0));
    return sum;
}

std::optional<Json> parse_manifest(const ManifestFile& file) {
    if (!file.installed || !file.text) return std::nullopt;
    auto parsed = parse_json(*file.text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

Json member_or_null(const Json& object, std::string_view key) {
    const Json* m = json_member(object, key);
    return m ? *m : Json(nullptr);
}

}  // namespace

std::optional<std::uint64_t> size_value(const Json* v) { return json_whole_number(v); }

std::uint64_t add_sizes(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

ModelReport model_states(const fs::path& home) { return model_states(read_model_snapshot(home, load_settings(home))); }

namespace {

// The entry (moved in as `item`) with its install state and choice.
Json report_item(const ModelSnapshot& snapshot, std::size_t i, const std::string* chosen_id, Json item) {
    std::optional<Json> manifest = parse_manifest(snapshot.manifests[i]);
    item["installed"] = manifest.has_value();
    std::optional<std::uint64_t> bytes = manifest ? listed_bytes(*manifest) : std::nullopt;
    item["bytes"] = bytes ? *bytes : size_value(json_member(item, "approxBytes")).value_or(0);
    if (manifest) {
        item["revision"] = member_or_null(*manifest, "revision");
        item["installedAt"] = member_or_null(*manifest, "installedAt");
    }
    // By id: an entry that repeats the chosen one's id counts as chosen too.
    const std::string* id = json_string(item, "id");
    item["active"] = id && chosen_id && *chosen_id == *id;
    return item;
}

// The chosen id of the entry's role, or nothing.
const std::string* chosen_id(const ModelSnapshot& snapshot, const Json& entry) {
    const std::string* role = json_string(entry, "role");
    const CatalogEntry* chosen = role ? snapshot.chosen_for(*role) : nullptr;
    return chosen ? json_string(*chosen, "id") : nullptr;
}

}  // namespace

ModelReport model_states(ModelSnapshot&& snapshot) {
    // The chosen ids first: the entries that hold them are moved out below.
    std::vector<std::optional<std::string>> chosen(snapshot.catalog.size());
    for (std::size_t i = 0; i < snapshot.catalog.size(); ++i)
        if (const std::string* id = chosen_id(snapshot, snapshot.catalog[i])) chosen[i] = *id;
    ModelReport report = Json::array();
    for (std::size_t i = 0; i < snapshot.catalog.size(); ++i) {
        if (!snapshot.catalog[i].is_object()) continue;
        const std::string* id = chosen[i] ? &*chosen[i] : nullptr;
        report.push_back(report_item(snapshot, i, id, std::move(snapshot.catalog[i])));
    }
    snapshot.catalog.clear();
    snapshot.manifests.clear();
    snapshot.chosen = {};
    return report;
}

}  // namespace bc
