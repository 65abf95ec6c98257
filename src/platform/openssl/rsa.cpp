/*
 * Checks RS256 signatures, RSA with SHA-256, through OpenSSL. MakeKey builds a public key from the
 * raw modulus and exponent, and the free Verify function checks a signature against it. RS256Key
 * keeps a built key for repeated use, while VerifyRS256 builds one for a single check. A malformed
 * key or a library error gives the same false as a wrong signature, or null from Make.
 */
#include "platform/rsa.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace platform {

namespace {

// The free function is a template argument, so the deleter holds no state and the smart pointers
// stay as small as raw ones.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using MdPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

namespace {

KeyPtr MakeKey(std::string_view modulus, std::string_view exponent) {
  if (modulus.empty() || exponent.empty()) return nullptr;
  // Both numbers are read as unsigned big-endian bytes.
  BnPtr n(BN_bin2bn(Bytes(modulus), static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_bin2bn(Bytes(exponent), static_cast<int>(exponent.size()), nullptr));
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld) return nullptr;
  // The builder keeps pointers to n and e rather than copies, so both must live until
  // OSSL_PARAM_BLD_to_param has run.
  if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return nullptr;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  CtxPtr kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !kctx || EVP_PKEY_fromdata_init(kctx.get()) <= 0) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(kctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  return KeyPtr(raw);
}

bool Verify(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  if (signature.empty()) return false;
  MdPtr md(EVP_MD_CTX_new());
  // With no padding chosen, OpenSSL uses PKCS#1 v1.5 for an RSA key, which is what RS256 calls
  // for.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) <= 0) return false;
  // A mismatch gives 0 and other errors may be negative, so compare with 1 instead of testing for
  // non-zero.
  return EVP_DigestVerify(md.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
}

}  // namespace

struct RS256Key::Impl {
  KeyPtr key;
};

std::shared_ptr<const RS256Key> RS256Key::Make(std::string_view modulus, std::string_view exponent) {
  KeyPtr key = MakeKey(modulus, exponent);
  if (!key) return nullptr;
  return std::shared_ptr<const RS256Key>(new RS256Key(new Impl{std::move(key)}));
}

RS256Key::~RS256Key() { delete impl_; }

bool RS256Key::Verify(std::string_view message, std::string_view signature) const {
  // The qualification is needed because the member named Verify hides the free function here.
  return platform::Verify(impl_->key.get(), message, signature);
}

bool VerifyRS256(std::string_view modulus, std::string_view exponent, std::string_view message,
                 std::string_view signature) {
  KeyPtr key = MakeKey(modulus, exponent);
  return key && platform::Verify(key.get(), message, signature);
}

}  // namespace platform
