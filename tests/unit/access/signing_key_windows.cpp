/*
 * Makes an RSA key pair with CNG, cuts the modulus and exponent out of the exported public blob,
 * and signs by hashing first and passing the digest to BCryptSignHash. A failing status becomes an
 * exception through Check. As impl_ is built before the first call, a constructor that throws
 * still releases the handles opened so far.
 */
#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "base/sha256.h"
#include "unit/access/signing_key.h"

namespace accesstest {

struct SigningKey::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  // The key goes before the provider it was made from; null handles belong to a construction that
  // stopped early.
  ~Impl() {
    if (key) ::BCryptDestroyKey(key);
    if (alg) ::BCryptCloseAlgorithmProvider(alg, 0);
  }
};

namespace {

// Negative NTSTATUS values are warnings and errors; success and informational codes pass.
void Check(NTSTATUS st, const char* what) {
  if (st < 0) throw std::runtime_error(std::string("RSA key: ") + what + " failed");
}

}  // namespace

SigningKey::SigningKey(unsigned bits) : impl_(std::make_unique<Impl>()) {
  Check(::BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_RSA_ALGORITHM, nullptr, 0), "BCryptOpenAlgorithmProvider");
  Check(::BCryptGenerateKeyPair(impl_->alg, &impl_->key, bits, 0), "BCryptGenerateKeyPair");
  // CNG does not let a generated pair be used until it is finalized.
  Check(::BCryptFinalizeKeyPair(impl_->key, 0), "BCryptFinalizeKeyPair");
  // BCRYPT_RSAKEY_BLOB, then the exponent and the modulus, big-endian.
  ULONG size = 0;
  Check(::BCryptExportKey(impl_->key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0), "BCryptExportKey");
  std::vector<unsigned char> blob(size);
  Check(::BCryptExportKey(impl_->key, nullptr, BCRYPT_RSAPUBLIC_BLOB, blob.data(), size, &size, 0), "BCryptExportKey");
  if (size < sizeof(BCRYPT_RSAKEY_BLOB)) throw std::runtime_error("RSA key: short public blob");
  const auto* head = reinterpret_cast<const BCRYPT_RSAKEY_BLOB*>(blob.data());
  const char* p = reinterpret_cast<const char*>(blob.data()) + sizeof(BCRYPT_RSAKEY_BLOB);
  // With a 2048-bit modulus and exponent 65537 this is 24 + 3 + 256 = 283 bytes.
  if (sizeof(BCRYPT_RSAKEY_BLOB) + head->cbPublicExp + head->cbModulus > size) {
    throw std::runtime_error("RSA key: short public blob");
  }
  e_.assign(p, head->cbPublicExp);
  n_.assign(p + head->cbPublicExp, head->cbModulus);
}

SigningKey::~SigningKey() = default;

std::string SigningKey::Sign(std::string_view data) const {
  auto digest = base::Sha256::Sum(data);
  // The padding names the hash, which must match the digest signed below.
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  ULONG len = 0;
  Check(::BCryptSignHash(impl_->key, &padding, digest.data(), static_cast<ULONG>(digest.size()), nullptr, 0, &len,
                         BCRYPT_PAD_PKCS1),
        "BCryptSignHash");
  std::string sig(len, '\0');
  Check(::BCryptSignHash(impl_->key, &padding, digest.data(), static_cast<ULONG>(digest.size()),
                         reinterpret_cast<PUCHAR>(sig.data()), len, &len, BCRYPT_PAD_PKCS1),
        "BCryptSignHash");
  sig.resize(len);
  return sig;
}

}  // namespace accesstest
