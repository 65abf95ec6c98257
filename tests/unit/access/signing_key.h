#pragma once
// RSA keys made at test time for signing tokens, through the system's own
// cryptography: OpenSSL on Linux (signing_key_openssl.cpp), CNG on Windows
// (signing_key_windows.cpp). Failures throw, so a broken fixture fails the
// test that uses it.
#include <memory>
#include <string>
#include <string_view>

namespace accesstest {

class SigningKey {
 public:
  explicit SigningKey(unsigned bits);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The public key: modulus and exponent as big-endian bytes.
  const std::string& N() const { return n_; }
  const std::string& E() const { return e_; }
  // An RS256 signature (RSASSA-PKCS1-v1_5 with SHA-256) of data.
  std::string Sign(std::string_view data) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string n_, e_;
};

}  // namespace accesstest
