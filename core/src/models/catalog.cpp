/*
 * Builds the model catalog in three layers: a fixed list of built-in entries made once, the site's
 * catalog.json merged into it, and the settings' customModels appended as they are. Merging
 * updates a few descriptive fields of a known id. It adds each new id with every expected key
 * present and marked fromSite, and it then lets a site default demote the built-in defaults of its
 * role. Ids and repository parts are checked character by character because ids become folder
 * names. add_custom_model validates a hub repository, derives an id from its name part and
 * rewrites customModels through update_settings.
 */
#include "models/catalog.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "home/home.hpp"
#include "home/settings.hpp"
#include "net/clients.hpp"
#include "unicode_text.hpp"

namespace bc {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Checks one half of owner/name: 1 to 96 allowed characters and no leading '.', so "." and ".."
// never pass. For example, "owner-1" passes, while ".hidden" and "a b" fail.
bool valid_repo_part(std::string_view part) {
    if (part.empty() || part.size() > 96 || part.front() == '.') return false;
    return std::all_of(part.begin(), part.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Writes "default" only when true and "config" only when non-empty, so readers must treat a
// missing one as false or absent.
Json builtin(std::string_view id, std::string_view name, std::string_view about, std::string_view role,
             std::string_view kind, bool is_default, std::string_view repo, Json files, std::string_view config,
             std::string_view license, std::uint64_t approx_bytes) {
    Json e = {{"id", id},     {"name", name},   {"about", about},     {"role", role},
              {"kind", kind}, {"repo", repo},   {"files", std::move(files)},
              {"license", license}, {"approxBytes", approx_bytes}};
    if (is_default) e["default"] = true;
    if (!config.empty()) e["config"] = config;
    return e;
}

// catalog.json as the site's list, or nothing when it is missing or not a list.
std::optional<Json> site_list_from(const std::optional<std::string>& text) {
    // A file that will not parse, or holds something other than a list, counts as absent, so the
    // catalog is just built-ins plus custom entries.
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    return std::move(parsed).value();
}

Json* entry_with_id(std::vector<CatalogEntry>& list, const std::string& id) {
    for (Json& e : list)
        if (const std::string* eid = json_string(e, "id"); eid && *eid == id) return &e;
    return nullptr;
}

void merge_site_entries(std::vector<CatalogEntry>& list, const Json& site) {
    for (const Json& element : site) {
        const std::string* id = json_string(element, "id");
        const std::string* role = json_string(element, "role");
        // Skips an element that has no string id, no known role or no string repo. Non-object
        // elements fail json_string and are skipped too.
        if (!id || !role || !is_model_role(*role) || !json_string(element, "repo")) continue;
        // The id becomes a folder name: the site may not name one outside the models folder.
        if (!safe_model_id(*id)) continue;
        // For an id already listed, only these five fields are copied. The site can rename or
        // re-describe a built-in but not change its repo, role, kind or files, and a null value
        // keeps the old one.
        if (Json* known = entry_with_id(list, *id)) {
            for (const char* key : {"name", "about", "default", "approxBytes", "license"})
                if (const Json* v = json_member(element, key); v && !v->is_null()) (*known)[key] = *v;
            continue;
        }
        Json entry = Json::object();
        // A new entry gets all eleven keys, with the missing ones set to null.
        for (const char* key :
             {"id", "name", "about", "role", "kind", "repo", "files", "config", "license", "approxBytes", "default"}) {
            const Json* v = json_member(element, key);
            entry[key] = v ? *v : Json(nullptr);
        }
        // Lets the default pass below tell site entries from built-ins. A later site element with
        // the same id finds this entry through entry_with_id and only updates its descriptive
        // fields.
        entry["fromSite"] = true;
        list.push_back(std::move(entry));
    }
    // A default chosen by the site outranks the built-in one of its role.
    for (std::string_view role : kModelRoles) {
        auto of_role = [&](const Json& e) {
            const std::string* r = json_string(e, "role");
            return r && *r == role;
        };
        // For example, a new site video entry with default true sets the built-in video default to
        // false. A built-in that the site merely updated to default does not count, because it has
        // no fromSite.
        bool site_default = std::any_of(list.begin(), list.end(), [&](const Json& e) {
            return of_role(e) && json_true(e, "default") && json_true(e, "fromSite");
        });
        if (!site_default) continue;
        for (Json& e : list)
            if (of_role(e) && !json_true(e, "fromSite")) e["default"] = false;
    }
}

// Lower-cases ASCII letters and turns every other byte that is not a digit or '.' into '-':
// "Foo_Bar 2" gives "my-foo-bar-2". A name part of at most 96 bytes keeps the id within
// safe_model_id's 100, and the prefix means it never starts with '.'.
std::string custom_model_id(std::string_view name_part) {
    std::string id = "my-";
    for (char c : name_part) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
        id.push_back(keep ? c : '-');
    }
    return id;
}

// Any role other than video or image maps to the vision-language kind. add_custom_model calls this
// only after limiting the role to video, image or director.
std::string_view custom_model_kind(std::string_view role) {
    if (role == "video") return "diffusers-video";
    if (role == "image") return "diffusers-image";
    return "transformers-vl";
}

}  // namespace

bool is_model_role(std::string_view role) {
    return std::find(kModelRoles.begin(), kModelRoles.end(), role) != kModelRoles.end();
}

bool safe_model_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxModelIdLength || id.front() == '.') return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

bool valid_repo(std::string_view repo) {
    // Splits at the first slash, so a second slash falls into the name part and fails its
    // character check.
    const auto slash = repo.find('/');
    return slash != std::string_view::npos && valid_repo_part(repo.substr(0, slash)) &&
           valid_repo_part(repo.substr(slash + 1));
}

std::optional<fs::path> model_folder(const fs::path& models, std::string_view id) {
    // The id is checked before it is joined, so an id from the site or the settings cannot name a
    // path outside models.
    if (!safe_model_id(id)) return std::nullopt;
    return models / fs::path(std::string(id));
}

namespace {

std::vector<CatalogEntry> make_builtin_catalog() {
    return {
        builtin("wan2.2-ti2v-5b", "Wan 2.2 TI2V-5B",
                "Picture to video, 720p 24 fps. Needs an NVIDIA GPU with 24 GB (less works, slower).", "video", "wan",
                true, "Wan-AI/Wan2.2-TI2V-5B-Diffusers", Json::array(), "", "Apache-2.0", 34200000000),
        builtin("z-image-turbo", "Z-Image-Turbo",
                "Words to picture in 8 steps, photo-real, up to 2048 px. Needs a GPU with 16 GB or more.", "image",
                "zimage", true, "Tongyi-MAI/Z-Image-Turbo", Json::array(), "", "Apache-2.0", 32800000000),
        builtin("qwen3-vl-8b", "Qwen3-VL-8B-Instruct",
                "Understands the picture and what you selected and dragged, and writes the plan for the video.",
                "director", "qwen-vl", true, "Qwen/Qwen3-VL-8B-Instruct", Json::array(), "", "Apache-2.0",
                17500000000),
        builtin("qwen3-vl-4b", "Qwen3-VL-4B-Instruct", "The same, smaller and faster (8 GB GPUs).", "director",
                "qwen-vl", false, "Qwen/Qwen3-VL-4B-Instruct", Json::array(), "", "Apache-2.0", 8900000000),
        builtin("sam2.1-small", "SAM 2.1 small", "Click to select: whole, part, small part. Fast, works on a CPU.",
                "select", "sam2", true, "facebook/sam2.1-hiera-small", Json::array({"sam2.1_hiera_small.pt"}),
                "configs/sam2.1/sam2.1_hiera_s.yaml", "Apache-2.0", 185000000),
        builtin("sam2.1-large", "SAM 2.1 large", "Click to select, with the best edges. Wants a GPU.", "select",
                "sam2", false, "facebook/sam2.1-hiera-large", Json::array({"sam2.1_hiera_large.pt"}),
                "configs/sam2.1/sam2.1_hiera_l.yaml", "Apache-2.0", 898000000),
        builtin("big-lama", "LaMa", "Paints what was behind an object you moved, so the place it left looks natural.",
                "fill", "lama", true, "fashn-ai/LaMa", Json::array({"big-lama.pt"}), "", "Apache-2.0 (LaMa)",
                206000000),
    };
}

}  // namespace

std::vector<CatalogEntry> builtin_catalog() {
    // Built once: copying the made entries is much cheaper than making them.
    static const std::vector<CatalogEntry> built = make_builtin_catalog();
    return built;
}

std::vector<CatalogEntry> catalog_list(const fs::path& home) { return catalog_list(home, load_settings(home)); }

std::optional<std::string> read_catalog_text(const fs::path& home) { return read_text_file(HomeLayout{home}.catalog()); }

std::vector<CatalogEntry> catalog_list(const fs::path& home, const Json& settings) {
    return catalog_list_from(read_catalog_text(home), settings);
}

std::vector<CatalogEntry> catalog_list_from(const std::optional<std::string>& site_text, const Json& settings) {
    // Site entries merge into the built-ins first, then custom entries are appended with no
    // merging or id check. find_catalog_entry therefore finds a built-in or site entry before a
    // custom one with the same id.
    std::vector<CatalogEntry> list = builtin_catalog();
    if (auto site = site_list_from(site_text)) merge_site_entries(list, *site);
    if (const Json* custom = json_member(settings, "customModels"); custom && custom->is_array())
        for (const Json& e : *custom) list.push_back(e);
    return list;
}

std::optional<CatalogEntry> find_catalog_entry(const fs::path& home, std::string_view id) {
    // Builds the whole merged catalog on each call, so catalog.json and the settings are read
    // again every time.
    for (CatalogEntry& e : catalog_list(home))
        if (const std::string* eid = json_string(e, "id"); eid && *eid == id) return std::move(e);
    return std::nullopt;
}

Result<CatalogEntry> add_custom_model(const fs::path& home, std::string_view repo, std::string_view role,
                                      std::string_view name) {
    // White space around the text is trimmed first, so " owner/name " is taken as "owner/name".
    const std::string_view trimmed = trim_unicode_space(repo);
    const auto slash = trimmed.find('/');
    const std::string_view owner = trimmed.substr(0, slash);
    const std::string_view repo_name = slash == std::string_view::npos ? std::string_view{} : trimmed.substr(slash + 1);
    if (slash == std::string_view::npos || !valid_repo_part(owner) || !valid_repo_part(repo_name))
        return fail("a Hugging Face model is written owner/name, like Wan-AI/Wan2.2-TI2V-5B-Diffusers");
    if (role != "video" && role != "image" && role != "director")
        return fail("you can add your own model for video, image or director");

    const std::string repository(trimmed);
    const std::string id = custom_model_id(repo_name);
    // Compares the repository only with built-in entries; site and earlier custom entries with the
    // same repo are not looked at here.
    for (const CatalogEntry& e : builtin_catalog())
        if (const std::string* r = json_string(e, "repo"); r && *r == repository)
            return fail(fmt::format("{} is already in the list", repository));

    // The display name is cut by first_chars to 60, and an empty or all-space name falls back to
    // the repository's name part.
    std::string display = first_chars(trim_unicode_space(name), 60);
    if (display.empty()) display = std::string(repo_name);
    CatalogEntry entry = {
        {"id", id},
        {"name", display},
        {"about", fmt::format("Added by you, from {}/{}.", net::kModelHubHost, repository)},
        {"role", role},
        {"kind", custom_model_kind(role)},
        {"repo", repository},
        {"files", Json::array()},
        {"license", "see the model's page"},
        {"approxBytes", 0},
        {"custom", true},
    };

    // Keeps the stored custom entries whose id differs, in order, and puts the new entry last, so
    // adding the same name again replaces the old entry. A stored customModels that is not a list
    // is dropped.
    Status saved = update_settings(home, [&](Json& settings) {
        Json custom = Json::array();
        if (const Json* stored = json_member(settings, "customModels"); stored && stored->is_array())
            for (const Json& e : *stored)
                if (const std::string* eid = json_string(e, "id"); !eid || *eid != id) custom.push_back(e);
        custom.push_back(entry);
        settings["customModels"] = std::move(custom);
    });
    // The entry is returned only after update_settings reports success.
    if (!saved) return fail(saved.error());
    return entry;
}

}  // namespace bc
