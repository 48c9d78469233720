// GET /api/library and GET /api/files/*rel on the real server: byte ranges,
// the path rules and who may fetch what.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "home/settings.hpp"
#include "http_client.hpp"
#include "jobs/library.hpp"
#include "server/caller.hpp"
#include "server/result_files.hpp"
#include "server/routes.hpp"
#include "temp_home.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

using testing::HeaderList;
using testing::http_request;
using testing::HttpReply;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;
namespace fs = std::filesystem;

// A server whose outputs folder is a fresh one, with two access keys.
struct FilesServer {
    // A separate temporary folder, which the constructor writes into the server's settings as its
    // outputs folder.
    TempDir outputs;
    TestServer server{app_routes()};
    std::string k1, k2;

    // The settings are replaced before the keys are made. k1 and k2 hold the key values used in
    // the x-bc-key header or the ?k= query.
    FilesServer() {
        const fs::path home = server.state().home;
        EXPECT_TRUE(testing::replace_settings(home, Json{{"outputs", outputs.path().string()}}));
        k1 = create_access_key(home, "k1").value();
        k2 = create_access_key(home, "k2").value();
    }
    // The owner authenticates with the server's own token in the x-bc-token header.
    HeaderList owner() { return {{"x-bc-token", server.state().token}}; }
    // A result file with its library line.
    void result(const std::string& file, const std::string& bytes, const char* owner) {
        // Parent folders are created so that nested names work. The library line records an owner
        // label, which the access tests match against "owner", "k1" and "k2".
        fs::create_directories((outputs.path() / file).parent_path());
        write_file(outputs.path() / file, bytes);
        append_library_entry(server.state().home,
                             library_entry(file, "j0", Json{{"owner", owner}}, JobParams{}, nullptr, nullptr, "t"));
    }
    HttpReply get(const std::string& target, HeaderList headers) {
        return http_request(server.port(), "GET", target, headers);
    }
};

// Byte i is i*7 mod 251, so bytes taken from the wrong offset fail the comparison. For example,
// byte 2 is 14 and byte 40 is 280 mod 251 = 29.
std::string thousand_bytes() {
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

TEST(FileRoute, ByteRanges) {
    FilesServer s;
    const std::string bytes = thousand_bytes();
    s.result("2026-12-12/a-j1.mp4", bytes, "owner");
    struct Case {
        const char* range;  // nullptr: no header
        int status;
        std::uint64_t first, last;  // the bytes sent, inclusive
    };
    // Honoured ranges: "-100" is a suffix (900 to 999), an end past the file is clamped (990-5000
    // gives 990 to 999), and only the first of several ranges is served. Spaces and plus signs
    // around numbers are accepted, and a suffix larger than the file gives all 1000 bytes with
    // 206. A start at or past 1000, a start after the end, "-0", a capitalised or other unit, an
    // overflowing number or a non-ASCII byte is ignored, and the whole file goes out with 200.
    const Case cases[] = {
        {nullptr, 200, 0, 999},      {"bytes=0-", 206, 0, 999},       {"bytes=-100", 206, 900, 999},
        {"bytes=990-5000", 206, 990, 999}, {"bytes=0-9,20-29", 206, 0, 9}, {"bytes= 5 - 9", 206, 5, 9},
        {"bytes=+5-+9", 206, 5, 9},  {"bytes=-5000", 206, 0, 999},    {"bytes=999-999", 206, 999, 999},
        {"bytes=1000-", 200, 0, 999}, {"bytes=5-2", 200, 0, 999},     {"bytes=-0", 200, 0, 999},
        {"bytes=abc", 200, 0, 999},  {"Bytes=0-9", 200, 0, 999},      {"items=0-9", 200, 0, 999},
        {"bytes=-5-", 200, 0, 999},  {"bytes=-", 200, 0, 999},        {"bytes=0-99999999999999999999", 200, 0, 999},
        {"bytes=5", 200, 0, 999},    {"bytes=\x80" "0-9", 200, 0, 999},
    };
    for (const Case& c : cases) {
        HeaderList headers = s.owner();
        if (c.range) headers.emplace_back("Range", c.range);
        HttpReply r = s.get("/api/files/2026-12-12/a-j1.mp4", headers);
        const std::string what = c.range ? c.range : "no range";
        EXPECT_EQ(r.status, c.status) << what;
        // Body length and content-length are both last - first + 1, so "999-999" sends exactly one
        // byte.
        EXPECT_EQ(r.body, bytes.substr(c.first, c.last - c.first + 1)) << what;
        ASSERT_TRUE(r.header("content-type")) << what;
        EXPECT_EQ(*r.header("content-type"), "video/mp4") << what;
        EXPECT_EQ(*r.header("accept-ranges"), "bytes") << what;
        EXPECT_EQ(*r.header("content-length"), std::to_string(c.last - c.first + 1)) << what;
        // content-range appears only on 206 and always names the total, 1000; a 200 reply must not
        // carry it.
        if (c.status == 206)
            EXPECT_EQ(*r.header("content-range"), fmt::format("bytes {}-{}/1000", c.first, c.last)) << what;
        else
            EXPECT_EQ(r.header("content-range"), nullptr) << what;
    }
}

// Even with a range that starts at 0, an empty file gives 200 with no body. The content type still
// follows the .png extension.
TEST(FileRoute, AnEmptyFileIsSentWholeWhateverTheRange) {
    FilesServer s;
    s.result("d/empty.png", "", "owner");
    HeaderList headers = s.owner();
    headers.emplace_back("Range", "bytes=0-");
    HttpReply r = s.get("/api/files/d/empty.png", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(*r.header("content-type"), "image/png");
}

// Every refused path gets the same 404 body as a missing file, so the reply does not show which
// rule refused it.
TEST(FileRoute, PathsThatLeaveTheOutputsFolderOrAreNoResultAreRefused) {
    FilesServer s;
    s.result("2026-12-12/a.mp4", "movie", "owner");
    TempDir elsewhere;
    write_file(elsewhere.path() / "secret.mp4", "secret");
    fs::create_directories(elsewhere.path() / "day");
    write_file(elsewhere.path() / "day" / "x.mp4", "secret");
    fs::create_symlink(elsewhere.path() / "secret.mp4", s.outputs.path() / "2026-12-12" / "link.mp4");
    fs::create_directory_symlink(elsewhere.path() / "day", s.outputs.path() / "linked-day");
    fs::create_directories(s.outputs.path() / "2026-12-12" / "folder.mp4");
    write_file(s.outputs.path() / "2026-12-12" / "A.MP4", "caps");
    write_file(s.outputs.path() / "2026-12-12" / "a.jpg", "jpg");
    // A relative path made of ".." parts that leads from the outputs folder to the other temporary
    // folder. It is used to try reaching a file outside through the route.
    const std::string up = fs::relative(elsewhere.path(), s.outputs.path()).string();

    // Refused forms: ".." segments, plain or percent-encoded; encoded slashes and backslashes; NUL
    // and newline bytes; empty segments and a leading slash; symlinked files and folders; a
    // directory; an uppercase .MP4; a .jpg; a longer extension; and a missing file.
    const char* refused[] = {
        "/api/files/2026-12-12/../2026-12-12/a.mp4",
        "/api/files/..%2F..%2Fetc%2Fa.mp4",
        "/api/files/%2e%2e/%2e%2e/a.mp4",
        "/api/files/2026-12-12%2F..%2F2026-12-12%2Fa.mp4",
        "/api/files/2026-12-12%5C..%5C2026-12-12%5Ca.mp4",
        "/api/files/2026-12-12/a.mp4%00.mp4",
        "/api/files/2026-12-12/a%0A.mp4",
        "/api/files/2026-12-12//a.mp4",
        "/api/files//2026-12-12/a.mp4",
        "/api/files/%2F2026-12-12/a.mp4",
        "/api/files/%5C2026-12-12/a.mp4",
        "/api/files/2026-12-12/link.mp4",
        "/api/files/linked-day/x.mp4",
        "/api/files/2026-12-12/folder.mp4",
        "/api/files/2026-12-12/A.MP4",
        "/api/files/2026-12-12/a.jpg",
        "/api/files/2026-12-12/a.mp4x",
        "/api/files/2026-12-12/missing.mp4",
    };
    for (const char* target : refused) {
        HttpReply r = s.get(target, s.owner());
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, R"({"error":"no such file"})") << target;
    }
    const std::string out = "/api/files/" + up + "/secret.mp4";
    EXPECT_EQ(s.get(out, s.owner()).status, 404) << out;

    // A "." segment is accepted and leads to the same file, unlike "..".
    HttpReply dot = s.get("/api/files/2026-12-12/./a.mp4", s.owner());
    EXPECT_EQ(dot.status, 200);
    EXPECT_EQ(dot.body, "movie");
}

// A key holder reaches only results whose library line names that key. The owner reaches every
// file, even one with no library line. No credential gives 401, not 404.
TEST(FileRoute, KeyHoldersFetchOnlyTheirOwnResults) {
    FilesServer s;
    s.result("d/k1.png", "k1 picture", "k1");
    s.result("d/owner.mp4", "owner movie", "owner");
    write_file(s.outputs.path() / "d" / "unlisted.mp4", "no line");

    HttpReply own = s.get("/api/files/d/k1.png", {{"x-bc-key", s.k1}});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "k1 picture");
    EXPECT_EQ(*own.header("content-type"), "image/png");
    // Key in the query instead of a header.
    EXPECT_EQ(s.get("/api/files/d/k1.png?k=" + s.k1, {}).status, 200) << "media elements send the key in the query";

    for (const char* target : {"/api/files/d/k1.png", "/api/files/d/owner.mp4", "/api/files/d/unlisted.mp4"}) {
        HttpReply r = s.get(target, {{"x-bc-key", s.k2}});
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, R"({"error":"no such file"})") << target;
    }
    // Key k1 cannot open the owner's result either.
    EXPECT_EQ(s.get("/api/files/d/owner.mp4", {{"x-bc-key", s.k1}}).status, 404);
    EXPECT_EQ(s.get("/api/files/d/unlisted.mp4", s.owner()).status, 200) << "the owner fetches every result";

    HttpReply nobody = s.get("/api/files/d/k1.png", {});
    EXPECT_EQ(nobody.status, 401);
    EXPECT_EQ(nobody.body, R"({"error":"an access key is needed"})");
}

// A Download link a person copies carries the files token from the state,
// never the owner token: it opens result files and nothing else.
TEST(FileRoute, TheCopiedLinksCredentialOpensResultFilesOnly) {
    FilesServer s;
    s.result("d/owner.mp4", "owner movie", "owner");
    HttpReply state = s.get("/api/state", s.owner());
    ASSERT_EQ(state.status, 200);
    // filesToken in the state reply equals files_token of the owner token, is 64 characters long
    // and does not contain the owner token.
    const std::string token = Json::parse(state.body).at("filesToken").get<std::string>();
    EXPECT_EQ(token, files_token(s.server.state().token));
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find(s.server.state().token), std::string::npos);

    // The files token opens a result as ?t= with no headers at all.
    HttpReply file = s.get("/api/files/d/owner.mp4?t=" + token, {});
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "owner movie");
    EXPECT_EQ(s.get("/api/files/d/owner.mp4?t=" + s.server.state().token, {}).status, 200)
        << "the owner token keeps working";

    // Outside ?t= on the files route the files token grants nothing. The state, keys and library
    // routes refuse it, as does any route that gets it in the x-bc-token header. It is also
    // refused when an X-Forwarded-For header is present or when it is altered. Only the keys route
    // answers 403.
    const struct {
        const char* what;
        std::string target;
        HeaderList headers;
        int status;
    } refused[] = {
        {"state", "/api/state?t=" + token, {}, 401},
        {"keys (owner only)", "/api/keys?t=" + token, {}, 403},
        {"state, token as header", "/api/state", {{"x-bc-token", token}}, 401},
        {"files, token as header", "/api/files/d/owner.mp4", {{"x-bc-token", token}}, 401},
        {"library", "/api/library?t=" + token, {}, 401},
        {"through a tunnel", "/api/files/d/owner.mp4?t=" + token, {{"X-Forwarded-For", "203.0.113.7"}}, 401},
        {"a changed digit", "/api/files/d/owner.mp4?t=" + token.substr(1) + "0", {}, 401},
    };
    for (const auto& r : refused) EXPECT_EQ(s.get(r.target, r.headers).status, r.status) << r.what;
}

// An empty library is "[]". The owner sees every entry, newest first, the reverse of the order
// they were appended. k1 sees only its own, and no credential gives 401.
TEST(LibraryRoute, ListsWhatTheCallerMaySeeNewestFirst) {
    FilesServer s;
    EXPECT_EQ(s.get("/api/library", s.owner()).body, "[]");
    s.result("d/1.mp4", "1", "owner");
    s.result("d/2.png", "2", "k1");
    s.result("d/3.mp4", "3", "k2");
    auto files = [&](const HeaderList& headers) {
        HttpReply r = s.get("/api/library", headers);
        EXPECT_EQ(r.status, 200);
        std::vector<std::string> out;
        for (const Json& e : Json::parse(r.body)) out.push_back(e.at("file"));
        return out;
    };
    EXPECT_EQ(files(s.owner()), (std::vector<std::string>{"d/3.mp4", "d/2.png", "d/1.mp4"}));
    EXPECT_EQ(files({{"x-bc-key", s.k1}}), (std::vector<std::string>{"d/2.png"}));
    EXPECT_EQ(s.get("/api/library", {}).status, 401);
}

}  // namespace
}  // namespace bc
