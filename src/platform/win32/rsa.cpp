/*
 * Checks RS256 signatures, RSA PKCS #1 v1.5 over SHA-256, through Windows CNG. The raw big-endian
 * modulus and exponent are packed into a public key blob and imported as a key handle, which
 * RS256Key owns until its destructor. Each check hashes the message, then asks CNG to verify the
 * signature under the key's mutex, so threads can share one RS256Key. VerifyRS256 imports a key
 * for a single check and drops it afterwards.
 */
#include "platform/rsa.h"

#include <windows.h>

#include <bcrypt.h>

#include <mutex>
#include <vector>

#include "base/sha256.h"

namespace platform {

namespace {

bool Ok(NTSTATUS st) { return st >= 0; }

// One RSA provider for the process: opening one is costly, and it may be used
// from several threads.
BCRYPT_ALG_HANDLE Provider() {
  // The initializer runs once even if threads race here; a failed open stays null, so MakeKey then
  // refuses every key.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!Ok(::BCryptOpenAlgorithmProvider(&h, BCRYPT_RSA_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{nullptr};
    return h;
  }();
  return alg;
}

std::string_view TrimLeadingZeros(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  return s;
}

BCRYPT_KEY_HANDLE MakeKey(std::string_view modulus, std::string_view exponent) {
  // BitLength comes from the byte count: 257 bytes with one leading zero shrink to 256, giving
  // 2048 bits instead of 2056.
  modulus = TrimLeadingZeros(modulus);
  exponent = TrimLeadingZeros(exponent);
  // An all-zero number is empty after trimming and is refused here. The size limits also keep the
  // ULONG casts below from truncating.
  if (modulus.empty() || exponent.empty() || modulus.size() > 2048 || exponent.size() > 8 || !Provider()) return nullptr;
  // BCRYPT_RSAKEY_BLOB, then the exponent and the modulus, big-endian.
  std::vector<unsigned char> blob(sizeof(BCRYPT_RSAKEY_BLOB) + exponent.size() + modulus.size());
  auto* head = reinterpret_cast<BCRYPT_RSAKEY_BLOB*>(blob.data());
  head->Magic = BCRYPT_RSAPUBLIC_MAGIC;
  head->BitLength = static_cast<ULONG>(modulus.size() * 8);
  head->cbPublicExp = static_cast<ULONG>(exponent.size());
  head->cbModulus = static_cast<ULONG>(modulus.size());
  head->cbPrime1 = head->cbPrime2 = 0;
  std::copy(exponent.begin(), exponent.end(), blob.begin() + sizeof(BCRYPT_RSAKEY_BLOB));
  std::copy(modulus.begin(), modulus.end(), blob.begin() + static_cast<long>(sizeof(BCRYPT_RSAKEY_BLOB) + exponent.size()));
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!Ok(::BCryptImportKeyPair(Provider(), nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, blob.data(),
                                static_cast<ULONG>(blob.size()), 0))) {
    return nullptr;
  }
  return key;
}

bool Verify(BCRYPT_KEY_HANDLE key, std::string_view message, std::string_view signature) {
  // Checked before the hashing and the copy, so an oversized signature costs neither.
  if (signature.empty() || signature.size() > 2048) return false;
  auto digest = base::Sha256::Sum(message);
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  std::vector<unsigned char> sig(signature.begin(), signature.end());
  return Ok(::BCryptVerifySignature(key, &padding, digest.data(), static_cast<ULONG>(digest.size()), sig.data(),
                                    static_cast<ULONG>(sig.size()), BCRYPT_PAD_PKCS1));
}

}  // namespace

struct RS256Key::Impl {
  BCRYPT_KEY_HANDLE key;
  // CNG does not promise that one key handle serves several threads at once.
  std::mutex mu;
};

std::shared_ptr<const RS256Key> RS256Key::Make(std::string_view modulus, std::string_view exponent) {
  BCRYPT_KEY_HANDLE key = MakeKey(modulus, exponent);
  if (!key) return nullptr;
  auto* impl = new Impl;
  impl->key = key;
  return std::shared_ptr<const RS256Key>(new RS256Key(impl));
}

RS256Key::~RS256Key() {
  ::BCryptDestroyKey(impl_->key);
  delete impl_;
}

bool RS256Key::Verify(std::string_view message, std::string_view signature) const {
  std::lock_guard lock(impl_->mu);
  // The qualifier matters: a bare Verify would find this member, not the helper taking a key
  // handle.
  return platform::Verify(impl_->key, message, signature);
}

bool VerifyRS256(std::string_view modulus, std::string_view exponent, std::string_view message,
                 std::string_view signature) {
  auto key = RS256Key::Make(modulus, exponent);
  // An unusable key gives false, just like a signature that does not match.
  return key && key->Verify(message, signature);
}

}  // namespace platform
