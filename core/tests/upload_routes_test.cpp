// POST /api/upload with bodies written byte by byte: the picture is taken
// from the raw body where that is certain and from the parsed JSON
// otherwise, and both roads must give the same answers and stored files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "http_client.hpp"
#include "json_text.hpp"
#include "server/app_state.hpp"
#include "server/routes.hpp"
#include "storage/uploads.hpp"
#include "test_server.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::base64;
using testing::http_request;
using testing::read_file;
using testing::TestServer;

// 300 bytes, so that their base64 holds "/" and "+".
std::string png_bytes() {
    // Starts with the 8-byte PNG signature and fills up to 300 bytes with (i*37+11)&0xFF: 11, 48,
    // 85 and so on. Since 300 is a multiple of 3, the base64 has no padding and is 400 characters
    // long.
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; bytes.size() < 300; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    return bytes;
}
const std::string kPng = png_bytes();
// A JPEG head and a GIF head. Only the JPEG is one of the kinds the route accepts.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg";
const std::string kGif = "GIF89a....";
const std::string kB64 = base64(kPng);

// Puts a backslash before each slash. The next search starts at at+2, past both the inserted
// backslash and the slash, so "a/b" becomes "a\/b" and the loop ends.
std::string escaped_slashes(std::string text) {
    for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) text.insert(at, "\\");
    return text;
}

// The exact body the route answers with for a stored picture: a JSON object whose one member is
// the upload id.
std::string stored(const std::string& bytes, const char* extension) {
    return Json{{"id", upload_id(bytes, extension)}}.dump();
}

// The three error bodies. kParse is only the start of one, and the parser's own message follows
// it.
const std::string kNotBase64 = R"({"error":"the picture is not base64"})";
const std::string kNoPicture = R"({"error":"send a PNG, JPEG or WebP picture"})";
const std::string kParse = "Failed to parse the request body as JSON: ";

// Cases written with four members leave picture empty, because nothing is stored for an error.
// Owner and type keep their defaults unless a case sets them.
struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;    // the whole answer; kParse: the JSON parser's text
    std::string picture;   // the bytes that must be stored, for a 200
    bool owner = true;
    std::string type = "application/json";
};

// Each body is written by hand, byte by byte. Some take the raw road and some must fall back to
// the full parse, and every one has a single expected status and body.
std::vector<Case> cases() {
    const std::string png = stored(kPng, "png");
    const std::string url = "data:image/png;base64," + kB64;
    // 300 nested lists sit in a member other than data. The whole body must still be rejected by
    // the parser even though data itself is well formed.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    return {
        {"data URL", R"({"data":")" + url + R"("})", 200, png, kPng},
        {"bare base64", R"({"data":")" + kB64 + R"("})", 200, png, kPng},
        {"other members before and after",
         R"({"name":"a \"data\": \"x\"","n":[1,{"data":"}"}],"data":")" + url + R"(","z":null})", 200, png, kPng},
        {"white space everywhere", " \r\n{ \"data\" :\t\"" + url + "\" \n}\n ", 200, png, kPng},
        {"escaped slashes", R"({"data":")" + escaped_slashes(url) + R"("})", 200, png, kPng},
        {"other escapes", R"({"data":"\u0064ata:image/png;base64,)" + kB64 + R"(\n"})", 200, png, kPng},
        {"escaped key", R"({"d\u0061ta":")" + url + R"("})", 200, png, kPng},
        {"no-break spaces at the ends", "{\"data\":\"\xC2\xA0" + kB64 + "\xC2\xA0\"}", 200, png, kPng},
        {"spaces at the ends", R"({"data":"  )" + kB64 + R"(  "})", 200, png, kPng},
        {"the last of two data members", R"({"data":")" + base64(kGif) + R"(","data":")" + url + R"("})", 200, png,
         kPng},
        {"the last of two data members, not a picture", R"({"data":")" + url + R"(","data":")" + base64(kGif) +
         R"("})", 400, kNoPicture},
        {"a JPEG", R"({"data":"data:image/jpeg;base64,)" + base64(kJpeg) + R"("})", 200, stored(kJpeg, "jpg"),
         kJpeg},
        {"a key holder", R"({"data":")" + url + R"("})", 401, R"({"error":"an access key is needed"})", "", false},
        {"a key holder with broken JSON", R"({"data":")" + url + R"(",})", 400, kParse, "", false},
        {"not JSON typed", R"({"data":")" + url + R"("})", 415, "Expected request with `Content-Type: application/json`",
         "", true, "text/plain"},

        {"bad base64", R"({"data":"data:image/png;base64,iVB!"})", 400, kNotBase64},
        {"base64 cut short", R"({"data":")" + kB64.substr(1) + R"("})", 400, kNotBase64},
        {"an escaped line feed inside", R"({"data":"iVBO\nRw=="})", 400, kNotBase64},
        {"a comma in the base64", R"({"data":"data:,iVBO,Rw=="})", 400, kNotBase64},
        {"empty", R"({"data":""})", 400, kNoPicture},
        {"not a picture", R"({"data":")" + base64(kGif) + R"("})", 400, kNoPicture},
        {"no data member", R"({"other":")" + url + R"("})", 400, kNoPicture},
        {"data only deeper down", R"({"x":{"data":")" + url + R"("}})", 400, kNoPicture},
        {"data as a value", R"({"x":"data","y":")" + url + R"("})", 400, kNoPicture},
        {"a number", R"({"data":5})", 400, kNoPicture},
        {"null", R"({"data":null})", 400, kNoPicture},
        {"a list", R"({"data":[")" + url + R"("]})", 400, kNoPicture},
        {"an object", R"({"data":{"data":")" + url + R"("}})", 400, kNoPicture},
        {"a list body", R"([")" + url + R"("])", 400, kNoPicture},
        {"a text body", R"(")" + url + R"(")", 400, kNoPicture},

        {"a trailing comma", R"({"data":")" + url + R"(",})", 400, kParse},
        {"text after the object", R"({"data":")" + url + R"("} x)", 400, kParse},
        {"two objects", R"({"data":")" + url + R"("}{})", 400, kParse},
        {"unended text", R"({"data":")" + url, 400, kParse},
        {"unended object", R"({"data":")" + url + R"(")", 400, kParse},
        {"a tab inside the text", "{\"data\":\"iVBO\tRw==\"}", 400, kParse},
        {"a bad escape", R"({"data":"iVBO\xRw=="})", 400, kParse},
        {"no colon", R"({"data" ")" + url + R"("})", 400, kParse},
        {"a broken member after", R"({"data":")" + url + R"(","n":01})", 400, kParse},
        {"a byte-order mark", "\xEF\xBB\xBF{\"data\":\"" + url + "\"}", 400, kParse},
        {"not UTF-8 elsewhere", "{\"n\":\"\xFF\",\"data\":\"" + url + "\"}", 400, kParse},
        {"nested too deep elsewhere", R"({"n":)" + deep + R"(,"data":")" + url + R"("})", 400, kParse},
        {"empty body", "", 400, kParse},
    };
}

// One server serves all cases. The uploads folder is made by hand and emptied before each case, so
// the file count belongs to that case alone.
TEST(UploadRoute, RawBodiesGiveTheParsedAnswers) {
    TestServer server{app_routes()};
    const fs::path uploads = server.state().home / "uploads";
    fs::create_directory(uploads);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(uploads)) fs::remove(e.path());
        testing::HeaderList headers = {{"content-type", c.type}};
        // Leaving out the token turns the caller into a key holder. The two key-holder cases show
        // that broken JSON gets its parse error (400) before the 401 for the missing key.
        if (c.owner) headers.emplace_back("x-bc-token", server.state().token);
        auto reply = http_request(server.port(), "POST", "/api/upload", headers, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // For parse failures the expected text is not written in the case. It is made by running
        // parse_json on the same body, so both the message and where it stopped must match.
        if (c.answer == kParse) {
            // The JSON parser's own text, with where it stopped.
            Result<Json> parsed = parse_json(c.body);
            ASSERT_FALSE(parsed);
            EXPECT_EQ(reply.body, kParse + parsed.error());
        } else {
            EXPECT_EQ(reply.body, c.answer);
        }
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(uploads)) {
            ++files;
            EXPECT_EQ(read_file(e.path()), c.picture) << e.path();
        }
        // A 200 stores exactly one file, holding c.picture. Every failure stores none.
        EXPECT_EQ(files, c.status == 200 ? 1u : 0u);
    }
}

}  // namespace
}  // namespace bc
