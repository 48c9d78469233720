/*
 * Finds the size at which a PNG, JPEG or WebP picture is shown, reading only its headers through a
 * ReadAt callback that serves either bytes in memory or an open file. size_from picks the format
 * by its first bytes. Each format's walker reads chunk or segment headers for width and height and
 * looks for an EXIF orientation. turned then applies that orientation by swapping width and height
 * for orientations 5 to 8. Walks stop after kMaxSteps headers.
 */
#include "storage/picture_size.hpp"

#include <fstream>
#include <functional>
#include <string>

namespace bc {

namespace {

using namespace std::string_view_literals;

// Bytes at an offset: fewer (or none) past the end.
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t count)>;

// Segments and chunks looked at before giving up: a damaged header cannot
// keep the reader walking.
constexpr int kMaxSteps = 4096;
// The largest EXIF block read; a JPEG segment holds at most 64 KiB anyway.
constexpr std::size_t kMaxExifBytes = 1 << 20;

// These read without bounds checks; each caller first checks that the string holds the bytes.
unsigned byte(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
std::uint32_t big16(std::string_view b, std::size_t at) { return byte(b, at) << 8 | byte(b, at + 1); }
std::uint32_t big32(std::string_view b, std::size_t at) { return big16(b, at) << 16 | big16(b, at + 2); }
std::uint32_t little16(std::string_view b, std::size_t at) { return byte(b, at) | byte(b, at + 1) << 8; }
std::uint32_t little24(std::string_view b, std::size_t at) { return little16(b, at) | byte(b, at + 2) << 16; }
std::uint32_t little32(std::string_view b, std::size_t at) { return little16(b, at) | little16(b, at + 2) << 16; }

// The orientation tag (0x0112) of the first IFD; 1 when it is missing or not 1 to 8.
int tiff_orientation(std::string_view tiff) {
    // The prefix is dropped when present, so a bare TIFF block reads the same.
    if (tiff.starts_with("Exif\0\0"sv)) tiff.remove_prefix(6);
    if (tiff.size() < 8) return 1;
    const bool little = tiff.starts_with("II*\0"sv);
    if (!little && !tiff.starts_with("MM\0*"sv)) return 1;
    auto u16 = [&](std::size_t at) { return little ? little16(tiff, at) : big16(tiff, at); };
    auto u32 = [&](std::size_t at) { return little ? little32(tiff, at) : big32(tiff, at); };
    // The IFD offset counts from the TIFF start; with the first IFD at 8, entry 1 starts at 8 + 2
    // + 12 = 22.
    const std::uint64_t ifd = u32(4);
    if (ifd + 2 > tiff.size()) return 1;
    const std::uint32_t entries = u16(ifd);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = ifd + 2 + 12 * std::uint64_t{i};
        if (entry + 12 > tiff.size()) return 1;
        if (u16(entry) != 0x0112) continue;
        // A SHORT (type 3) with its value in the entry itself.
        if (u16(entry + 2) != 3 || u32(entry + 4) < 1) return 1;
        // The SHORT sits in the first two of the four value bytes, read in the block's byte order.
        const std::uint32_t value = u16(entry + 8);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

std::optional<PictureSize> turned(std::uint32_t width, std::uint32_t height, int orientation) {
    if (width == 0 || height == 0) return std::nullopt;
    // For 5 to 8 the axes swap, so a 4000x3000 frame is shown as 3000x4000.
    if (orientation >= 5) return PictureSize{height, width};
    return PictureSize{width, height};
}

bool start_of_frame(unsigned marker) {
    // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) are not frames.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<PictureSize> jpeg_size(const ReadAt& read) {
    std::uint64_t at = 2;
    int orientation = 1;
    for (int step = 0; step < kMaxSteps; ++step) {
        const std::string head = read(at, 4);
        if (head.size() < 2 || byte(head, 0) != 0xFF) return std::nullopt;
        const unsigned marker = byte(head, 1);
        if (marker == 0xFF) {  // fill byte
            at += 1;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length follows
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA || head.size() < 4) return std::nullopt;  // pixels before any frame
        const std::uint32_t length = big16(head, 2);
        if (length < 2) return std::nullopt;
        if (marker == 0xE1 && orientation == 1) {
            // The length counts its own two bytes, so the payload is length - 2 bytes after the
            // four-byte header. Exif segments are read until one gives an orientation other than
            // 1.
            const std::string data = read(at + 4, length - 2);
            if (data.starts_with("Exif\0\0"sv)) orientation = tiff_orientation(data);
        } else if (start_of_frame(marker)) {
            const std::string frame = read(at + 4, 5);
            if (frame.size() < 5) return std::nullopt;
            // After the precision byte come height, then width, each two bytes big-endian.
            return turned(big16(frame, 3), big16(frame, 1), orientation);
        }
        // A segment at 2 with length 16 moves the walk to 2 + 2 + 16 = 20.
        at += 2 + std::uint64_t{length};
    }
    return std::nullopt;
}

std::optional<PictureSize> png_size(const ReadAt& read) {
    // Reads the chunk's length, type and 13 data bytes after the 8-byte signature; width and
    // height are the first two big-endian words of that data.
    const std::string ihdr = read(8, 8 + 13);
    if (ihdr.size() < 21 || ihdr.substr(4, 4) != "IHDR") return std::nullopt;
    const std::uint32_t width = big32(ihdr, 8), height = big32(ihdr, 12);
    // The eXIf chunk counts only before the pixels.
    std::uint64_t at = 8;
    int orientation = 1;
    for (int step = 0; step < kMaxSteps; ++step) {
        const std::string head = read(at, 8);
        if (head.size() < 8) break;
        const std::uint32_t length = big32(head, 0);
        const std::string_view type = std::string_view(head).substr(4, 4);
        if (type == "IDAT" || type == "IEND") break;
        if (type == "eXIf") {
            // An eXIf over 1 MiB is skipped, and the size stays unturned.
            if (length <= kMaxExifBytes) orientation = tiff_orientation(read(at + 8, length));
            break;
        }
        // Each chunk is 4 bytes of length, 4 of type, its data and a 4-byte trailer.
        at += 12 + std::uint64_t{length};
    }
    return turned(width, height, orientation);
}

std::optional<PictureSize> webp_size(const ReadAt& read) {
    std::uint64_t at = 12;
    std::optional<PictureSize> size;
    bool exif_follows = false;
    for (int step = 0; step < kMaxSteps; ++step) {
        const std::string head = read(at, 8);
        if (head.size() < 8) break;
        const std::string_view type = std::string_view(head).substr(0, 4);
        const std::uint32_t length = little32(head, 4);
        // Only the first chunk can give the size; a first chunk of any other kind ends with
        // nullopt.
        if (!size) {
            const std::string data = read(at + 8, 10);
            if (type == "VP8 " && data.size() >= 10 && data.substr(3, 3) == "\x9d\x01\x2a")
                return turned(little16(data, 6) & 0x3FFF, little16(data, 8) & 0x3FFF, 1);
            if (type == "VP8L" && data.size() >= 5 && byte(data, 0) == 0x2F) {
                const std::uint32_t bits = little32(data, 1);
                // Width and height are 14-bit fields stored minus one: low 14 bits of 639 give a
                // width of 640.
                return turned((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, 1);
            }
            if (type != "VP8X" || data.size() < 10) return std::nullopt;
            size = PictureSize{little24(data, 4) + 1, little24(data, 7) + 1};
            // Without the bit read as EXIF present, the canvas size is final and the walk stops.
            exif_follows = (byte(data, 0) & 0x08) != 0;
            if (!exif_follows) break;
        } else if (type == "EXIF") {
            const int orientation = length <= kMaxExifBytes ? tiff_orientation(read(at + 8, length)) : 1;
            return turned(size->width, size->height, orientation);
        }
        // Chunk data is padded to an even length: a 7-byte chunk moves the walk 8 + 7 + 1 = 16
        // bytes.
        at += 8 + std::uint64_t{length} + (length & 1);
    }
    if (!size) return std::nullopt;
    return turned(size->width, size->height, 1);
}

std::optional<PictureSize> size_from(const ReadAt& read) {
    const std::string start = read(0, 16);
    if (start.starts_with("\x89PNG\r\n\x1a\n"sv)) return png_size(read);
    if (start.starts_with("\xFF\xD8"sv)) return jpeg_size(read);
    if (start.size() >= 12 && start.starts_with("RIFF"sv) && start.substr(8, 4) == "WEBP") return webp_size(read);
    return std::nullopt;
}

}  // namespace

std::optional<PictureSize> shown_picture_size(std::string_view bytes) {
    return size_from([bytes](std::uint64_t offset, std::size_t count) {
        // substr also cuts the count at the end, so a read near the last byte gives fewer bytes.
        if (offset >= bytes.size()) return std::string();
        return std::string(bytes.substr(static_cast<std::size_t>(offset), count));
    });
}

std::optional<PictureSize> shown_picture_size(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return size_from([&in](std::uint64_t offset, std::size_t count) {
        std::string out(count, '\0');
        // A short earlier read leaves the stream failed; clearing it lets this seek work.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(out.data(), static_cast<std::streamsize>(count));
        // A short read keeps only the gcount bytes actually read, as the in-memory reader does.
        out.resize(in ? count : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        return out;
    });
}

}  // namespace bc
