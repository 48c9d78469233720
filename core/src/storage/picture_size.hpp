#pragma once
// The size of a picture as a person sees it, read from its header alone.
// Cameras store a portrait photo as landscape pixels with an EXIF
// orientation; a browser shows it turned, so a point the page sends is in
// the turned picture. Orientations 5 to 8 turn it a quarter: width and
// height change places.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace bc {

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// PNG (IHDR, and an eXIf chunk before the pixels), JPEG (the frame header,
// and an Exif APP1 segment) or WebP (VP8, VP8L or VP8X, and its EXIF chunk).
// Nothing for another kind or a header that cannot be read; an orientation
// that cannot be read counts as upright.
std::optional<PictureSize> shown_picture_size(std::string_view bytes);
// The same, reading only the parts of the file that the header needs.
std::optional<PictureSize> shown_picture_size(const std::filesystem::path& file);

}  // namespace bc
