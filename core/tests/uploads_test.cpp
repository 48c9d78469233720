#include <gtest/gtest.h>

#include <tuple>

#include "storage/uploads.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Base64, OnlyStrictStandardBase64) {
    struct Case {
        std::string_view text;
        std::optional<std::string> bytes;
    };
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
    for (const Case& c : cases) EXPECT_EQ(decode_picture_data(c.data), c.bytes) << c.data;
}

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

TEST(UploadId, FirstHalfOfTheSha256) {
    EXPECT_EQ(upload_id("abc", "png"), "ba7816bf8f01cfea414140de5dae2223.png");
    EXPECT_EQ(upload_id("", "webp"), "e3b0c44298fc1c149afbf4c8996fb924.webp");
}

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
    for (const auto& [id, on, found] : cases) {
        if (on == File) write_file(uploads / id, "x");
        if (on == Folder) fs::create_directory(uploads / id);
    }
    for (const auto& [id, on, found] : cases) {
        auto path = upload_path(home.path(), id);
        EXPECT_EQ(path.has_value(), found) << id;
        if (path) { EXPECT_EQ(*path, uploads / id); }
    }
}

TEST(StoreUpload, SameBytesAreWrittenOnce) {
    TempDir home;
    fs::create_directory(home.path() / "uploads");
    const std::string bytes("\x89PNG\r\n\x1a\n\0\xFF", 10);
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
    auto id = store_upload(home.path(), "\xFF\xD8\xFF", "jpg");
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().find((home.path() / "uploads").string()), std::string::npos) << id.error();
    EXPECT_FALSE(fs::exists(home.path() / "uploads"));
}

}  // namespace
}  // namespace bc
