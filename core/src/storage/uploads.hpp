#pragma once
// storage/ - what callers send that the jobs refer to: uploads.* (pictures
// by upload id, decoded strictly and hashed in one pass, written once) and
// masks.* (selection masks stored once each as "<32 hex>.mask" beside the
// uploads, so job records carry names), picture_size.* (shown_picture_size:
// a picture's size as a person sees it, from its header alone, EXIF
// orientations 5 to 8 swapping width and height; the request checks hold
// points near it with near_picture).
//
// Uploaded pictures: stored in the home's uploads folder under a name made
// from their bytes (the upload id: the first 32 hex digits of the SHA-256,
// "." and the kind's extension), so the same picture is stored once and
// belongs to no caller. Job requests and tool routes name pictures by id.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bc {

// Standard base64 (RFC 4648, "+" and "/"), padded to a multiple of four,
// with zero bits where the last symbol carries no data; nothing else allowed.
std::optional<std::string> decode_base64_strict(std::string_view text);

// A picture as the page sends it: whatever precedes the first comma (a data
// URL's head) is dropped, white space at the ends trimmed, the rest decoded.
std::optional<std::string> decode_picture_data(std::string_view data);

// A picture decoded where its text lay, with the SHA-256 of its bytes.
struct DecodedPicture {
    std::string_view bytes;  // at the start of the text's memory
    std::string sha256_hex;
};

// decode_picture_data in one pass over the text, decoding into the text's own
// memory (overwritten) and hashing on the way, with no copy of the picture.
std::optional<DecodedPicture> decode_picture_in_place(std::span<char> data);

// The text of the "data" member of an upload's JSON body, found without
// parsing the body into a document, when that is certain: one object, one
// "data" member whose value is a string of printable ASCII with no escape but
// "\/" (turned into "/" in place), and the rest of the body parses. Nothing
// otherwise; the whole body must then be parsed, which answers the same.
std::optional<std::span<char>> raw_picture_text(std::string& body);

// "png", "jpg" or "webp" from the first bytes, or nothing.
std::optional<std::string_view> picture_extension(std::string_view bytes);

// The SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The upload id of these picture bytes with that extension.
std::string upload_id(std::string_view bytes, std::string_view extension);

// The stored file of an upload id, only for an id of the form the upload
// route makes whose file exists. Callers word their own refusal.
std::optional<std::filesystem::path> upload_path(const std::filesystem::path& home, std::string_view id);

// Stores the picture (once) and answers its id.
Result<std::string> store_upload(const std::filesystem::path& home, std::string_view bytes,
                                 std::string_view extension);
// The same for a picture whose SHA-256 is known.
Result<std::string> store_upload(const std::filesystem::path& home, const DecodedPicture& picture,
                                 std::string_view extension);

}  // namespace bc
