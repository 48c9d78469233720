#pragma once
// Python scripts that make the test pictures. The fixture of the worker's
// model tests: a
// 320x180 picture with a red box at (60, 60, 50 x 80) and a blue one at
// (200, 30, 60 x 50) on grey (argv[1]), and the mask of the red box (argv[2]).

namespace bc::testing {

inline constexpr const char* kMakeShapesPicture = R"(
import sys
from PIL import Image, ImageDraw
picture = Image.new("RGB", (320, 180), (190, 200, 210))
ImageDraw.Draw(picture).rectangle((60, 60, 109, 139), fill=(200, 30, 30))
ImageDraw.Draw(picture).rectangle((200, 30, 259, 79), fill=(30, 30, 200))
picture.save(sys.argv[1])
mask = Image.new("L", (320, 180), 0)
ImageDraw.Draw(mask).rectangle((60, 60, 109, 139), fill=255)
mask.save(sys.argv[2])
)";

// A 1920x1080 picture with a red box at (400, 200) to (520, 340) on a
// gradient (argv[1]), and the mask of the box (argv[2]): big enough that a
// preview move of it takes a few seconds.
inline constexpr const char* kMakeBoxPicture = R"(
import sys
from PIL import Image, ImageDraw
picture = Image.linear_gradient("L").resize((1920, 1080)).convert("RGB")
ImageDraw.Draw(picture).rectangle((400, 200, 520, 340), fill=(220, 30, 30))
picture.save(sys.argv[1])
mask = Image.new("L", (1920, 1080), 0)
ImageDraw.Draw(mask).rectangle((400, 200, 520, 340), fill=255)
mask.save(sys.argv[2])
)";

}  // namespace bc::testing
