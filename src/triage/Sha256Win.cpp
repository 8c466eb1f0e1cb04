#include <windows.h>
// wincrypt.h needs windows.h first.
#include <wincrypt.h>

#include "base/Hex.h"
#include "triage/Sha256.h"

namespace zkexhand {

// PROV_RSA_AES is the provider that knows SHA-256 from XP SP3 on. An empty string when the
// system cannot hash: it then matches no digest a collector sends.
std::string Sha256Hex(std::string_view bytes) {
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return "";
    HCRYPTHASH hash = 0;
    BYTE digest[32];
    DWORD length = sizeof(digest);
    bool done = CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash);
    // CryptHashData takes a DWORD length, so large inputs go in pieces.
    constexpr size_t kPiece = 1u << 30;
    for (size_t at = 0; done && at < bytes.size(); at += kPiece) {
        const size_t piece = bytes.size() - at < kPiece ? bytes.size() - at : kPiece;
        done = CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data() + at),
                             static_cast<DWORD>(piece), 0);
    }
    done = done && CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0) && length == sizeof(digest);
    if (hash != 0) CryptDestroyHash(hash);
    CryptReleaseContext(provider, 0);
    if (!done) return "";
    std::string hex(2 * length, '\0');
    for (DWORD i = 0; i < length; ++i) WriteHex(&hex[2 * i], digest[i], 2, kLowerHexDigits);
    return hex;
}

}  // namespace zkexhand
