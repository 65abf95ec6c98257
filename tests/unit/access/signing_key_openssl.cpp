/*
 * Makes an RSA key pair with OpenSSL's EVP interface, copies the modulus and exponent out during
 * construction, and keeps the pair in Impl, where Sign finds the private half.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "unit/access/signing_key.h"

namespace accesstest {

struct SigningKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

namespace {

// The BIGNUM is allocated by the getter, so it is freed here. Its byte count leaves out leading
// zeros: an exponent of 65537 gives the three bytes 01 00 01.
std::string Param(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(pkey, name, &bn)) throw std::runtime_error(std::string("RSA key: no ") + name);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

}  // namespace

SigningKey::SigningKey(unsigned bits) : impl_(std::make_unique<Impl>()) {
  impl_->pkey = EVP_RSA_gen(bits);
  if (!impl_->pkey) throw std::runtime_error("RSA key: not made");
  n_ = Param(impl_->pkey, OSSL_PKEY_PARAM_RSA_N);
  e_ = Param(impl_->pkey, OSSL_PKEY_PARAM_RSA_E);
}

SigningKey::~SigningKey() = default;

std::string SigningKey::Sign(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  // Without an output buffer, EVP_DigestSign only reports the space needed, 256 bytes for a
  // 2048-bit key.
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  std::string sig(len, '\0');
  ok = ok && EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // Freed before the throw, so a failure leaves no context behind.
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("RSA key: signing failed");
  sig.resize(len);
  return sig;
}

}  // namespace accesstest
