// A picture's size as it is shown, from its header: the EXIF orientation
// turns it, in every kind the upload route takes.

#include <gtest/gtest.h>

#include "picture_headers.hpp"
#include "storage/picture_size.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

using namespace testing;

// One row of the table: a label shown by SCOPED_TRACE, the raw bytes given to shown_picture_size,
// and the size expected, with std::nullopt wherever no size may be read.
struct Case {
    std::string name;
    std::string bytes;
    std::optional<PictureSize> shown;
};

// Damaged inputs are made from good headers, so each one differs from a readable case by a single
// change.
std::vector<Case> cases() {
    const std::string jpeg_turned = jpeg_header(600, 512, 6);
    std::string with_fill = jpeg_turned;
    // Offset 2 is just after the two-byte start-of-image marker, so the reader must skip a run of
    // 0xFF fill bytes before the next marker; the expected size stays the turned 512x600.
    with_fill.insert(2, "\xFF\xFF", 2);  // fill bytes before a marker
    std::string exif_without_tag = jpeg_header(600, 512, 0);
    // An orientation-6 TIFF block is cut short and carried in a PNG. The reader must then keep the
    // IHDR size, 40x30, and not turn it to 30x40.
    std::string tiff_damaged = tiff_with_orientation(6);
    tiff_damaged.resize(14);  // the IFD's entries cut off
    std::string png_damaged_exif = png_header(40, 30);
    // By the PNG standard, the 8-byte signature plus the IHDR chunk (4 length, 4 type, 13 data, 4
    // CRC bytes) take 33 bytes. The eXIf chunk therefore lands right after IHDR.
    png_damaged_exif.insert(33, png_chunk("eXIf", tiff_damaged));
    // Orientations 5 to 8 swap width and height, 1 to 4 keep them, and 9 counts as upright.
    // Truncation, a zero height, GIF and empty input give no size.
    return {
        {"JPEG upright", jpeg_header(600, 512, 1), PictureSize{600, 512}},
        {"JPEG without Exif", jpeg_header(600, 512, 0), PictureSize{600, 512}},
        {"JPEG turned a quarter (6)", jpeg_turned, PictureSize{512, 600}},
        {"JPEG turned the other way (8)", jpeg_header(600, 512, 8), PictureSize{512, 600}},
        {"JPEG mirrored and turned (5)", jpeg_header(600, 512, 5), PictureSize{512, 600}},
        {"JPEG mirrored and turned (7)", jpeg_header(600, 512, 7), PictureSize{512, 600}},
        {"JPEG upside down (3)", jpeg_header(600, 512, 3), PictureSize{600, 512}},
        {"JPEG mirrored (2)", jpeg_header(600, 512, 2), PictureSize{600, 512}},
        {"JPEG Intel byte order", jpeg_header(600, 512, 6, 0xC0, false), PictureSize{512, 600}},
        {"JPEG progressive", jpeg_header(4032, 3024, 6, 0xC2), PictureSize{3024, 4032}},
        {"JPEG orientation 9 is no orientation", jpeg_header(600, 512, 9), PictureSize{600, 512}},
        {"JPEG fill bytes", with_fill, PictureSize{512, 600}},
        {"JPEG cut before its frame", jpeg_turned.substr(0, 40), std::nullopt},
        {"JPEG frame of height 0", jpeg_header(600, 0, 1), std::nullopt},
        {"PNG 8-bit colour", png_header(640, 480), PictureSize{640, 480}},
        {"PNG 16-bit grey", png_header(33, 17, 0, 16, 0), PictureSize{33, 17}},
        {"PNG 1-bit palette", png_header(7, 3, 0, 1, 3), PictureSize{7, 3}},
        {"PNG with eXIf turned (6)", png_header(640, 480, 6), PictureSize{480, 640}},
        {"PNG with a damaged eXIf", png_damaged_exif, PictureSize{40, 30}},
        {"PNG cut in IHDR", png_header(640, 480).substr(0, 20), std::nullopt},
        {"WebP lossy", webp_lossy(800, 600), PictureSize{800, 600}},
        {"WebP lossless", webp_lossless(801, 3), PictureSize{801, 3}},
        {"WebP extended", webp_extended(1000, 700, 0), PictureSize{1000, 700}},
        {"WebP extended, EXIF turned (8)", webp_extended(1000, 700, 8), PictureSize{700, 1000}},
        {"WebP extended, EXIF upright", webp_extended(1000, 700, 1), PictureSize{1000, 700}},
        {"GIF", "GIF89a\x10\x00\x10\x00", std::nullopt},
        {"nothing", "", std::nullopt},
    };
}

// Every case goes through both overloads, the bytes in memory and a file holding the same bytes,
// so the two must agree. A path that does not exist gives std::nullopt rather than an error.
TEST(PictureSize, AsShownFromBytesAndFromTheFile) {
    TempDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown_picture_size(std::string_view(c.bytes)), c.shown);
        // One file name is rewritten for each case, so each read sees only that case's bytes.
        const auto file = dir.path() / "picture";
        write_file(file, c.bytes);
        EXPECT_EQ(shown_picture_size(file), c.shown);
    }
    EXPECT_EQ(shown_picture_size(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace bc
