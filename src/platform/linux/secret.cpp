/*
 * Encrypts and decrypts data with AES-256-GCM under a random key kept in a file in the user's
 * config directory. ProtectData and UnprotectData both get the key from LoadKey, which caches it
 * by path under a mutex; sealing may create the key file, opening may not. A sealed value is the
 * version byte, the nonce, the ciphertext and the tag, in that order. Both sides compute their
 * offsets from the same constants, so a layout change has to be made in both.
 */
#include "platform/secret.h"

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace platform {

namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::mutex gKeyMu;
std::map<std::string, std::string> gKeys;  // by key path; guarded by gKeyMu

base::Result<std::string> KeyFilePath() {
  auto dir = UserConfigDir();
  if (!dir) return base::Fail(dir.error());
  return Join(*dir, "Veldrin", "secretstore.key");
}

// Loads the key, creating it when create is set and none exists yet. Two
// processes racing to create it agree on the first one written.
base::Result<std::string> LoadKey(bool create) {
  auto path = KeyFilePath();
  if (!path) return base::Fail(path.error());
  std::lock_guard l(gKeyMu);
  // A cached key wins over the file, so a key file replaced while the process runs is not noticed.
  if (auto it = gKeys.find(*path); it != gKeys.end()) return it->second;
  auto data = ReadFile(*path);
  // A file that exists but cannot be read falls through to the error below, because a new key
  // could not open data sealed with the old one.
  if (!data && create && !Exists(*path)) {
    if (auto r = MkdirAll(Dir(*path), 0700); !r) return base::Fail(r.error());
    std::string key(kKeySize, '\0');
    if (auto r = FillRandom(key.data(), key.size()); !r) return base::Fail(r.error());
    auto made = CreateFileExclusive(*path, key, 0600);
    if (!made) return base::Fail(made.error());
    // When *made is false the key generated here is dropped and the one in the file is used.
    data = *made ? base::Result<std::string>(key) : ReadFile(*path);
  }
  if (!data) return base::Fail(data.error());
  // Checked before caching, since the cipher reads 32 bytes from the key pointer without being
  // told its length.
  if (data->size() != kKeySize) return base::Fail("secret key file " + *path + " is damaged");
  gKeys[*path] = *data;
  return *data;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s, size_t at = 0) { return reinterpret_cast<unsigned char*>(s.data() + at); }

}  // namespace

base::Result<std::optional<std::string>> SecretKeyPath() {
  auto path = KeyFilePath();
  if (!path) return base::Fail(path.error());
  return std::optional<std::string>(std::move(*path));
}

base::Result<std::string> ProtectData(std::string_view plain) {
  auto key = LoadKey(true);
  if (!key) return base::Fail(key.error());
  // For a 5-byte plaintext this is 1 + 12 + 5 + 16 = 34 bytes, with the ciphertext at offset 13
  // and the tag at 18.
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  out[0] = static_cast<char>(kVersion);
  // GCM breaks down if a nonce repeats under one key, and this key is long-lived, so every call
  // draws a new nonce.
  if (auto r = FillRandom(U(out, 1), kNonceSize); !r) return base::Fail(r.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Fed in with a null output pointer, the version byte is authenticated but not encrypted;
  // changing it later makes the tag check fail.
  const std::string aad(1, static_cast<char>(kVersion));
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(*key), U(out, 1)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), U(out, 1 + kNonceSize), &len, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(out, 1 + kNonceSize + static_cast<size_t>(len)), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, U(out, 1 + kNonceSize + plain.size())) != 1) {
    return base::Fail("encryption failed");
  }
  return out;
}

base::Result<std::string> UnprotectData(std::string_view sealed) {
  // The minimum is 29 bytes, an empty plaintext. The size test must come first, as sealed[0] and
  // the offsets below depend on it.
  if (sealed.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(sealed[0]) != kVersion) {
    return base::Fail("unsupported or truncated data");
  }
  auto key = LoadKey(false);
  if (!key) return base::Fail(key.error());
  std::string_view nonce = sealed.substr(1, kNonceSize);
  std::string_view body = sealed.substr(1 + kNonceSize, sealed.size() - 1 - kNonceSize - kTagSize);
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(*key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(sealed), 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(out), &len, U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, U(tag)) != 1) {
    return base::Fail("decryption failed");
  }
  // The tag is compared here, so out must not be handed to the caller before this succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), U(out, static_cast<size_t>(len)), &len) != 1) {
    return base::Fail("message authentication failed");
  }
  return out;
}

}  // namespace platform
