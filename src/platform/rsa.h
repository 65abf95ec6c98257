#pragma once
// RSA signature checks for signed tokens (RS256: RSASSA-PKCS1-v1_5 with
// SHA-256), with the public key given as modulus and exponent.
#include <string_view>

namespace platform {

// True when `signature` is a valid RS256 signature of `message` under the key
// (modulus and exponent as unsigned big-endian bytes). Any malformed input is
// simply not valid.
bool VerifyRS256(std::string_view modulus, std::string_view exponent, std::string_view message,
                 std::string_view signature);

}  // namespace platform
