// docs/api.md describes every route of the route table and no other, each
// once: a route is a heading "### METHOD PATH".

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/context.hpp"
#include "server/routes.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

// Each line starting with "### " gives its rest, e.g. "POST /b/:id"; "###" later in a line is no
// heading.
std::vector<std::string> documented_routes(const std::string& doc) {
    std::vector<std::string> out;
    std::istringstream lines(doc);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("### ")) out.push_back(line.substr(4));
    return out;
}

TEST(ApiDoc, NamesEveryRouteOfTheTable) {
    std::set<std::string> table;
    // Table entries are built in the headings' "METHOD PATH" form, so the two sets compare
    // directly.
    for (const Route& r : app_routes()) table.insert(std::string(method_name(r.method)) + " " + r.path);
    std::set<std::string> doc;
    for (const std::string& route : documented_routes(testing::read_file(SOURCE_DIR "/docs/api.md")))
        EXPECT_TRUE(doc.insert(route).second) << route << " is described twice";
    for (const std::string& route : table) EXPECT_TRUE(doc.contains(route)) << route << " is not described";
    for (const std::string& route : doc) EXPECT_TRUE(table.contains(route)) << route << " is no route of the table";
}

TEST(ApiDoc, HeadingsAreReadAsMethodAndPath) {
    // Covers a heading on the first line after another, "###" in mid-line, and a "##" heading, the
    // last two skipped.
    EXPECT_EQ(documented_routes("# API\n### GET /a\ntext ### no\n## Part\n### POST /b/:id\n"),
              (std::vector<std::string>{"GET /a", "POST /b/:id"}));
}

}  // namespace
}  // namespace bc
