// The user's guide stays true to the program it describes.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "home/home.hpp"
#include "models/catalog.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

TEST(UserGuide, ItsModelTableHoldsEveryBuiltInModelWithItsSize) {
    const std::string guide = testing::read_file(std::filesystem::path(SOURCE_DIR) / "docs" / "user-guide.md");
    ASSERT_FALSE(guide.empty());
    for (const CatalogEntry& entry : builtin_catalog()) {
        // A row is found by its opening cells, id then name. Its size cell must then hold
        // human_size of the entry's approxBytes, so a changed catalog size also makes the guide's
        // row fail.
        const std::string row = fmt::format("| {} | {} |", json_text(entry, "id"), json_text(entry, "name"));
        const auto at = guide.find(row);
        ASSERT_NE(at, std::string::npos) << row;
        const std::string line = guide.substr(at, guide.find('\n', at) - at);
        const std::string size = human_size(json_member(entry, "approxBytes")->get<std::uint64_t>());
        EXPECT_NE(line.find("| " + size + " |"), std::string::npos) << line << " lacks " << size;
    }
}

}  // namespace
}  // namespace bc
