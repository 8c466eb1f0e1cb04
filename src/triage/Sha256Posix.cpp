/*
 * Hashes in one EVP_Digest call, then writes each digest byte as two hex digits into a string
 * sized from the length OpenSSL reports.
 */
#include <openssl/evp.h>

#include "base/Hex.h"
#include "triage/Sha256.h"

namespace zkexhand {

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex(2 * length, '\0');
    for (unsigned int i = 0; i < length; ++i) WriteHex(&hex[2 * i], digest[i], 2, kLowerHexDigits);
    return hex;
}

}  // namespace zkexhand
