// The size the server reads from a picture's header is the size Pillow
// shows once the EXIF orientation is applied, for pictures Pillow writes.

#include <gtest/gtest.h>

#include <sstream>

#include "run_program.hpp"
#include "stand_in_worker.hpp"
#include "storage/picture_size.hpp"
#include "temp_home.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

// Writes the pictures into argv[1] and prints "name width height" for each,
// as shown after exif_transpose.
constexpr const char* kMakePictures = R"(
import os, sys
from PIL import Image, ImageOps
folder = sys.argv[1]
photo = Image.new("RGB", (600, 512), (20, 120, 220))
def exif(orientation):
    e = Image.Exif()
    e[0x0112] = orientation
    return e.tobytes()
pictures = {
    "turned.jpg": lambda p: photo.save(p, exif=exif(6), quality=90),
    "turned-back.jpg": lambda p: photo.save(p, exif=exif(8), progressive=True, icc_profile=b"p" * 70000),
    "upside-down.jpg": lambda p: photo.save(p, exif=exif(3)),
    "plain.jpg": lambda p: photo.save(p),
    "turned.png": lambda p: photo.save(p, exif=exif(6)),
    "grey16.png": lambda p: Image.new("I;16", (33, 17), 40000).save(p),
    "turned.webp": lambda p: photo.save(p, exif=exif(6)),
    "lossless.webp": lambda p: photo.save(p, lossless=True),
    "alpha.webp": lambda p: photo.convert("RGBA").save(p),
}
for name, save in pictures.items():
    path = os.path.join(folder, name)
    save(path)
    shown = ImageOps.exif_transpose(Image.open(path))
    print(name, shown.size[0], shown.size[1])
)";

TEST(PictureSize, AsPillowShowsThePicturesItWrites) {
    testing::TempDir dir;
    auto made = testing::run_program({testing::test_env_python(), "-c", kMakePictures, dir.path().string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::istringstream lines(made.out);
    int seen = 0;
    for (std::string name; lines >> name;) {
        std::uint32_t width = 0, height = 0;
        lines >> width >> height;
        SCOPED_TRACE(name);
        ++seen;
        EXPECT_EQ(shown_picture_size(dir.path() / name), (PictureSize{width, height}));
    }
    EXPECT_EQ(seen, 9);
}

}  // namespace
}  // namespace bc
