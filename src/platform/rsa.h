#pragma once
// RSA signature checks for signed tokens (RS256: RSASSA-PKCS1-v1_5 with
// SHA-256), with the public key given as modulus and exponent.
#include <memory>
#include <string_view>

namespace platform {

// A public key prepared once for many checks (building it costs more than a
// check). Safe to use from several threads at once.
class RS256Key {
 public:
  // Null for a malformed key.
  static std::shared_ptr<const RS256Key> Make(std::string_view modulus, std::string_view exponent);
  ~RS256Key();
  bool Verify(std::string_view message, std::string_view signature) const;

  struct Impl;

 private:
  explicit RS256Key(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

// True when `signature` is a valid RS256 signature of `message` under the key
// (modulus and exponent as unsigned big-endian bytes). Any malformed input is
// simply not valid.
bool VerifyRS256(std::string_view modulus, std::string_view exponent, std::string_view message,
                 std::string_view signature);

}  // namespace platform
