#include "jobs/output_name.hpp"

#include <fmt/format.h>

namespace bc {

std::string output_slug(const Json& params) {
    std::string source;
    if (const std::string* title = json_string(params, "title"); title && !title->empty()) source = *title;
    else if (const std::string* gait = json_string(params, "gait")) source = *gait;

    // Every byte of a character outside ASCII becomes a separator; runs of
    // separators collapse below, so one "-" per character or per byte is the same.
    std::string slug;
    std::string word;
    int words = 0;
    auto end_word = [&] {
        if (!word.empty() && words < 6) {
            if (!slug.empty()) slug.push_back('-');
            slug += word;
            ++words;
        }
        word.clear();
    };
    for (char c : source) {
        if (c >= 'A' && c <= 'Z') word.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) word.push_back(c);
        else end_word();
    }
    end_word();
    return slug.empty() ? "movie" : slug;
}

std::string output_relative_path(std::string_view timestamp, std::string_view slug, std::string_view id,
                                 bool picture) {
    return fmt::format("{}/{}-{}.{}", timestamp.substr(0, 10), slug, id, picture ? "png" : "mp4");
}

}  // namespace bc
