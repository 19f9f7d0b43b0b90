/*
 * Hashes bytes with OpenSSL's one-shot digest and spells them in hex; the checker tests form only.
 */
#include "cv_digest.h"

#include <openssl/evp.h>

#include <cctype>
#include <stdexcept>

std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) || n != 32)
        throw std::runtime_error("SHA-256 failed");
    static const char digits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned i = 0; i < 32; i++) {
        // High nibble first: byte 0xA7 gives 'a', then '7'.
        out[2 * i] = digits[md[i] >> 4];
        out[2 * i + 1] = digits[md[i] & 15];
    }
    return out;
}

bool is_sha256_hex(const std::string& text) {
    if (text.size() != 64) return false;
    // Unsigned, because isxdigit is undefined for negative values other than EOF.
    for (unsigned char c : text)
        if (!std::isxdigit(c)) return false;
    return true;
}
