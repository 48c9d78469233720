/*
 * Checks the upload storage pieces one at a time, without a server: strict base64, picture data
 * with its head and white space, and in-place decoding with a SHA-256. It also covers finding a
 * picture's text in a raw JSON body, telling the picture's kind from its first bytes, making an id
 * from the hash, finding an upload's path from its id, and storing the bytes. The in-place and
 * raw-body functions work inside the caller's own string, and the tests check pointers and spans
 * into it. Folder tests each use a fresh TempDir home.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "http_client.hpp"
#include "storage/uploads.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Only the standard alphabet with full padding is accepted. White space, missing or early padding,
// and leftover bits that are not zero all give nullopt, while an empty text gives empty bytes.
TEST(Base64, OnlyStrictStandardBase64) {
    struct Case {
        std::string_view text;
        std::optional<std::string> bytes;
    };
    // In "TR==", the 'R' carries low bits that do not fit into the single decoded byte. Those bits
    // are not zero, so the text is refused even though "TQ==" decodes to "M".
    const Case cases[] = {
        {"", std::string()},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWFuTWE=", "ManMa"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"AAAA", std::string(3, '\0')},
        {"TWE", std::nullopt},         // padding left out
        {"TQ", std::nullopt},
        {"TQ=", std::nullopt},
        {"TR==", std::nullopt},        // bits that carry no data are not zero
        {"TWF=", std::nullopt},
        {"TW-u", std::nullopt},        // the URL-safe alphabet
        {"TW_u", std::nullopt},
        {"TWFu\nTWE=", std::nullopt},  // white space inside
        {"TW u", std::nullopt},
        {" TWFu", std::nullopt},
        {"T===", std::nullopt},
        {"====", std::nullopt},
        {"TQ=A", std::nullopt},        // padding before the end
        {"TQ==TWFu", std::nullopt},
        {"TWFu====", std::nullopt},
        {std::string_view("TW\0u", 4), std::nullopt},
        {"TW\xC3\xA9", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_base64_strict(c.text), c.bytes) << c.text;
}

// The head is everything up to the first comma and is skipped unread. Unicode white space is
// trimmed from both ends of the rest, which must then be strict base64.
TEST(Base64, PictureDataDropsTheHeadAndTrimsTheEnds) {
    struct Case {
        std::string_view data;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"data:image/png;base64,TWFu", "Man"},
        {"data:image/gif;base64,TWFu", "Man"},  // the head is never read
        {"TWFu", "Man"},
        {" \r\nTWFu\n\t", "Man"},
        {"data:,\xC2\xA0TWFu\xE3\x80\x80", "Man"},  // Unicode white space at the ends
        {",TWFu", "Man"},
        {"a,b,TWFu", std::nullopt},  // only the first comma ends the head
        {"data:image/png;base64,TW Fu", std::nullopt},
        {"", std::string()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_picture_data(c.data), c.bytes) << c.data;
        // The same decoded where the text lies, with the bytes' SHA-256.
        std::string text(c.data);
        std::optional<DecodedPicture> in_place = decode_picture_in_place(text);
        ASSERT_EQ(in_place.has_value(), c.bytes.has_value()) << c.data;
        if (!in_place) continue;
        EXPECT_EQ(in_place->bytes, *c.bytes) << c.data;
        EXPECT_EQ(in_place->bytes.data(), text.data());
        EXPECT_EQ(in_place->sha256_hex, sha256_hex(*c.bytes));
    }
}

TEST(Base64, InPlaceOverManyStepsAndBadSymbolsAnywhere) {
    // Longer than one step of decoding and hashing, and not a multiple of it.
    std::string bytes;
    // 200001 bytes give 266668 base64 characters, so the text covers several steps and ends
    // part-way through one.
    for (std::size_t i = 0; bytes.size() < 200001; ++i) bytes.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
    const std::string good = "data:image/png;base64," + testing::base64(bytes);
    std::string text = good;
    std::optional<DecodedPicture> decoded = decode_picture_in_place(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bytes, bytes);
    EXPECT_EQ(decoded->sha256_hex, sha256_hex(bytes));
    // 22 is the length of "data:image/png;base64,". The four positions are the first base64
    // character, the two on either side of the 65536th, and one near the end. A bad symbol in any
    // of them must fail the decode.
    for (std::size_t at : {std::size_t(22), std::size_t(22 + 65535), std::size_t(22 + 65536), good.size() - 5}) {
        text = good;
        text[at] = '*';
        EXPECT_FALSE(decode_picture_in_place(text)) << at;
    }
}

// The raw road is taken only when the body is one object with exactly one data member whose text
// needs no escape other than "\/". That text must be printable ASCII, and the rest of the body
// must be valid JSON. Every other case returns nullopt and is left to the full parse.
TEST(RawPictureText, FoundOnlyWhereTheRawBodyIsCertain) {
    struct Case {
        std::string body;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {R"({"data":"data:image/png;base64,TWFu"})", "data:image/png;base64,TWFu"},
        {" {\n\t\"data\" : \"TWFu\"\r\n} \n", "TWFu"},
        {R"({"a":[1,{"data":"x\"}"}],"data":"TWFu","b":{"c":"]"},"d":-1.5e3,"e":true})", "TWFu"},
        {R"({"data":"data:image\/png;base64,T\/Fu"})", "data:image/png;base64,T/Fu"},
        {R"({"data":""})", ""},
        // Left to the whole parse:
        {R"({"data":"T\u0057Fu"})", std::nullopt},     // another escape
        {R"({"d\u0061ta":"TWFu"})", std::nullopt},     // an escaped name
        {R"({"data":"TWFu","data":"TQ=="})", std::nullopt},
        {"{\"data\":\"\xC2\xA0TWFu\"}", std::nullopt},  // not ASCII
        {"{\"data\":\"TW\tFu\"}", std::nullopt},         // a control character
        {R"({"data":5})", std::nullopt},
        {R"({"other":"TWFu"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["TWFu"])", std::nullopt},
        {R"({"data":"TWFu",})", std::nullopt},
        {R"({"data":"TWFu"} x)", std::nullopt},
        {R"({"data":"TWFu")", std::nullopt},
        {R"({"data":"TWFu)", std::nullopt},
        {R"({"data":"TWFu","n":01})", std::nullopt},  // the rest does not parse
        {R"({"data":"TWFu","n":[1}})", std::nullopt},
        {"\xEF\xBB\xBF{\"data\":\"TWFu\"}", std::nullopt},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Long texts, tested block by block: one odd byte anywhere sends the body to the parser.
    const std::string long_text(1000, 'A');
    all.push_back({R"({"data":")" + long_text + R"("})", long_text});
    for (std::size_t at : {0u, 63u, 64u, 100u, 999u})
        for (char odd : {'\x01', '\x7F', '\x80', '\xFF'}) {
            std::string text = long_text;
            text[at] = odd;
            all.push_back({R"({"data":")" + text + R"("})", std::nullopt});
        }
    for (const Case& c : all) {
        std::string body = c.body;
        // The span points into body itself. The unescaped "\/" case shows the text is rewritten in
        // that buffer.
        std::optional<std::span<char>> text = raw_picture_text(body);
        ASSERT_EQ(text.has_value(), c.text.has_value()) << c.body;
        if (text) {
            EXPECT_EQ(std::string(text->begin(), text->end()), *c.text) << c.body;
        }
    }
}

// PNG and JPEG are told by their first 4 and 3 bytes. WebP needs RIFF, WEBP at offset 8, and more
// than twelve bytes in all, and any other head, or a case difference, gives nullopt.
TEST(PictureKind, ToldByTheFirstBytesInOrder) {
    const std::string webp_head = std::string("RIFF\x10\0\0\0WEBP", 12);
    struct Case {
        std::string bytes;
        std::optional<std::string_view> extension;
    };
    const Case cases[] = {
        {"\x89PNG", "png"},
        {"\x89PNG\r\n\x1a\nrest", "png"},
        {"\x89PN", std::nullopt},
        {"\xFF\xD8\xFF", "jpg"},
        {"\xFF\xD8\xFF\xE0 more", "jpg"},
        {"\xFF\xD8", std::nullopt},
        {webp_head, std::nullopt},  // twelve bytes are not enough
        {webp_head + "V", "webp"},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
        {"GIF89a", std::nullopt},
        {"", std::nullopt},
        {"\x89png", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(picture_extension(c.bytes), c.extension) << c.bytes;
}

// The id is the first 32 hex digits of the bytes' SHA-256, then a dot, then the extension as
// given.
TEST(UploadId, FirstHalfOfTheSha256) {
    EXPECT_EQ(upload_id("abc", "png"), "ba7816bf8f01cfea414140de5dae2223.png");
    EXPECT_EQ(upload_id("", "webp"), "e3b0c44298fc1c149afbf4c8996fb924.webp");
}

// An id passes only if it has exactly 32 hex digits and a .png, .jpg or .webp ending, and only if
// a regular file by that name is in uploads. A folder, a missing file or a path that climbs out
// are refused.
TEST(UploadPath, OnlyIdsOfTheUploadFormWithAFile) {
    TempDir home;
    const fs::path uploads = home.path() / "uploads";
    fs::create_directory(uploads);
    const std::string hex = "0123456789abcdef0123456789abcdef";
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    enum On { File, Folder, Nothing };
    const std::tuple<std::string, On, bool> cases[] = {
        {hex + ".png", File, true},
        {hex + ".jpg", File, true},
        {hex + ".webp", File, true},
        {upper + ".png", File, true},  // upper-case digits pass; the file system decides
        {hex + ".PNG", File, false},
        {hex + ".jpeg", File, false},
        {hex.substr(1) + ".png", File, false},
        {hex + "0.png", File, false},
        {hex + ".png.x", File, false},
        {hex + ".pngx", File, false},
        {hex + ".png.objects.json", File, false},
        {"0123456789abcdef0123456789abcdeg.png", File, false},
        {"fedcba9876543210fedcba9876543210.png", Nothing, false},
        {"fedcba9876543210fedcba9876543210.jpg", Folder, false},
        {"../" + hex.substr(3) + ".png", Nothing, false},
        {"", Nothing, false},
    };
    // All files and folders are made before any lookup, so each id is checked with every other
    // entry already in place.
    for (const auto& [id, on, found] : cases) {
        if (on == File) write_file(uploads / id, "x");
        if (on == Folder) fs::create_directory(uploads / id);
    }
    for (const auto& [id, on, found] : cases) {
        // When found, the path is exactly uploads/id, with no changes of its own.
        auto path = upload_path(home.path(), id);
        EXPECT_EQ(path.has_value(), found) << id;
        if (path) { EXPECT_EQ(*path, uploads / id); }
    }
}

TEST(StoreUpload, SameBytesAreWrittenOnce) {
    TempDir home;
    fs::create_directory(home.path() / "uploads");
    const std::string bytes("\x89PNG\r\n\x1a\n\0\xFF", 10);
    // The same bytes give the same id. The marker written over the file survives the second store,
    // which shows an existing file is left untouched.
    auto id = store_upload(home.path(), bytes, "png");
    ASSERT_TRUE(id);
    const fs::path file = home.path() / "uploads" / *id;
    EXPECT_EQ(read_file(file), bytes);
    write_file(file, "marker");
    ASSERT_TRUE(store_upload(home.path(), bytes, "png"));
    EXPECT_EQ(read_file(file), "marker");
}

TEST(StoreUpload, FailedWriteIsTheWritersText) {
    TempDir home;  // no uploads folder: the write fails
    // With no uploads folder the store fails. Its error text names the uploads path, and the store
    // does not create the folder.
    auto id = store_upload(home.path(), "\xFF\xD8\xFF", "jpg");
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().find((home.path() / "uploads").string()), std::string::npos) << id.error();
    EXPECT_FALSE(fs::exists(home.path() / "uploads"));
}

}  // namespace
}  // namespace bc
