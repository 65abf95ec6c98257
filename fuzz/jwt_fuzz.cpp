// Signed tokens from outside: parsing never crashes, and nothing is accepted,
// since no input here can carry a valid signature for the key offered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "access/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  extaccess::JWTCheck check{"https://issuer.example.com", "aud", std::chrono::seconds(10), base::SysTime{}};
  auto key = [](const std::string&) -> base::Result<extaccess::RSAPublicKey> {
    // A 2048-bit modulus of all ones is a valid public key to OpenSSL's parser.
    return extaccess::RSAPublicKey{std::string(256, '\xff'), std::string("\x01\x00\x01", 3), nullptr};
  };
  if (extaccess::ParseAndVerify(token, key, check)) std::abort();
  return 0;
}
