#pragma once
// The first bytes of pictures as cameras and editors write them, built here:
// enough for a reader of sizes, with no pixels behind them.

#include <cstdint>
#include <string>

namespace bc::testing {

inline std::string big_endian(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

inline std::string little_endian(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// TIFF data whose first IFD holds an unrelated tag, then the orientation
// (none when 0), in either byte order.
inline std::string tiff_with_orientation(int orientation, bool motorola = true) {
    auto u16 = [&](std::uint32_t v) { return motorola ? big_endian(v, 2) : little_endian(v, 2); };
    auto u32 = [&](std::uint32_t v) { return motorola ? big_endian(v, 4) : little_endian(v, 4); };
    std::string tiff = motorola ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    tiff += u32(8);
    tiff += u16(orientation ? 2 : 1);
    tiff += u16(0x010F) + u16(2) + u32(4) + std::string("Cam\0", 4);  // Make
    if (orientation) tiff += u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0);
    tiff += u32(0);
    return tiff;
}

// A baseline JPEG's header: JFIF, an Exif segment with the orientation (none
// when 0), the tables' place, the frame (`frame_marker`) and the scan's start.
inline std::string jpeg_header(std::uint32_t width, std::uint32_t height, int orientation,
                               unsigned char frame_marker = 0xC0, bool motorola = true) {
    auto segment = [](unsigned char marker, const std::string& data) {
        return std::string("\xFF", 1) + static_cast<char>(marker) + big_endian(data.size() + 2, 2) + data;
    };
    std::string out("\xFF\xD8", 2);
    out += segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
    if (orientation) out += segment(0xE1, std::string("Exif\0\0", 6) + tiff_with_orientation(orientation, motorola));
    out += segment(0xDB, std::string(65, '\1'));  // a quantisation table
    out += segment(frame_marker, std::string("\x08", 1) + big_endian(height, 2) + big_endian(width, 2) +
                                     std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10));
    out += segment(0xDA, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 10));
    return out;
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
    return big_endian(data.size(), 4) + type + data + std::string(4, '\0');  // the CRC is not read
}

// A PNG's header: IHDR with the bit depth and colour type, an eXIf chunk with
// the orientation (none when 0), then the pixels' chunk.
inline std::string png_header(std::uint32_t width, std::uint32_t height, int orientation = 0, int bit_depth = 8,
                              int colour_type = 2) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    out += png_chunk("IHDR", big_endian(width, 4) + big_endian(height, 4) + static_cast<char>(bit_depth) +
                                 static_cast<char>(colour_type) + std::string(3, '\0'));
    if (orientation) out += png_chunk("eXIf", tiff_with_orientation(orientation));
    out += png_chunk("IDAT", std::string(4, '\0'));
    return out;
}

inline std::string riff_chunk(const std::string& type, const std::string& data) {
    std::string out = type + little_endian(data.size(), 4) + data;
    if (data.size() % 2) out += '\0';
    return out;
}

inline std::string webp(const std::string& chunks) { return "RIFF" + little_endian(4 + chunks.size(), 4) + "WEBP" + chunks; }

// An extended WebP: VP8X with the canvas size, an ICC profile of odd length,
// then an EXIF chunk with the orientation (none when 0).
inline std::string webp_extended(std::uint32_t width, std::uint32_t height, int orientation) {
    const char flags = static_cast<char>(0x20 | (orientation ? 0x08 : 0));
    std::string chunks = riff_chunk("VP8X", std::string(1, flags) + std::string(3, '\0') +
                                                little_endian(width - 1, 3) + little_endian(height - 1, 3));
    chunks += riff_chunk("ICCP", std::string(13, 'i'));
    chunks += riff_chunk("VP8L", std::string("\x2F", 1) + std::string(8, '\0'));
    if (orientation) chunks += riff_chunk("EXIF", tiff_with_orientation(orientation, false));
    return webp(chunks);
}

// A lossy WebP without extensions.
inline std::string webp_lossy(std::uint32_t width, std::uint32_t height) {
    return webp(riff_chunk("VP8 ", std::string("\x10\x02\x00\x9d\x01\x2a", 6) + little_endian(width, 2) +
                                       little_endian(height, 2) + std::string(6, '\0')));
}

// A lossless WebP without extensions.
inline std::string webp_lossless(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t bits = (width - 1) | (height - 1) << 14;
    return webp(riff_chunk("VP8L", std::string("\x2F", 1) + little_endian(bits, 4) + std::string(4, '\0')));
}

}  // namespace bc::testing
