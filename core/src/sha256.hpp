#pragma once
// SHA-256 (OpenSSL's), fed piece by piece, its HMAC, and the lowercase hex of bytes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace bc {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Starts again with nothing hashed.
    void reset();
    void update(std::string_view bytes);
    // The digest as 64 lowercase hex digits; nullopt when the library failed.
    std::optional<std::string> hex();

private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

// HMAC-SHA256 of `message` under `key`, as 64 lowercase hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Two lowercase hex digits per byte.
std::string hex_lower(std::string_view bytes);

}  // namespace bc
