/*
 * Wraps OpenSSL's EVP SHA-256 context so a digest can be fed in pieces. Any library failure sets
 * ok_ false, after which updates do nothing and hex gives nullopt. The HMAC helper and hex_lower
 * share the same two-digits-per-byte text.
 */
#include "sha256.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace bc {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// Re-initialising the context lets the object hash again after hex has finished a digest. A null
// context from the constructor keeps ok_ false on every reset.
void Sha256::reset() { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }

void Sha256::update(std::string_view bytes) {
    if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

std::optional<std::string> Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &length) != 1) return std::nullopt;
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (unsigned char b : bytes) {
        // High nibble first: byte 0xA7 gives "a7".
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0x0F]);
    }
    return hex;
}

}  // namespace bc
