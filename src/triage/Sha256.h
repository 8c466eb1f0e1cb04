#pragma once

#include <string>
#include <string_view>

namespace zkexhand {

// SHA-256 of bytes as 64 lower-case hex digits, through the platform's own library (OpenSSL's
// libcrypto; CryptoAPI on Windows).
std::string Sha256Hex(std::string_view bytes);

}  // namespace zkexhand
