// Checking a valid RS256 token with the signing keys already cached: what
// every request pays when the owner's own identity provider guards the server.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <future>

#include "access/verifier.h"
#include "base/encoding.h"
#include "net/server.h"

namespace {

// Makes one RSA key play the identity provider and times repeated validation of a token signed
// with it. The key's modulus and exponent are exported as bytes and published as a JSON key set by
// a small HTTP server on a loopback port, while its private half signs the token. The verifier is
// pointed at that server, and one untimed validation runs before the loop.
std::string Param(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  // BN_num_bytes is the minimal length, so no leading zero byte is written: an exponent of 65537
  // gives the three bytes 01 00 01.
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string Sign(EVP_PKEY* k, std::string_view data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k);
  size_t len = 0;
  // With a null buffer this only reports the largest signature size, 256 bytes for a 2048-bit key.
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return sig;
}

void BM_ValidateWarmCache(benchmark::State& state) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  std::string jwks = R"({"keys":[{"kty":"RSA","kid":"k1","n":")" + base::Base64URLEncode(Param(key, OSSL_PKEY_PARAM_RSA_N)) +
                     R"(","e":")" + base::Base64URLEncode(Param(key, OSSL_PKEY_PARAM_RSA_E)) + "\"}]}";
  net::Server keys([&](net::ResponseWriter& w, net::Request&) { (void)w.Write(jwks); });
  // Port 0 lets the system pick a free port, so Addr() has to be read before the listener is moved
  // into the serving thread.
  auto l = net::Listener::Listen("127.0.0.1:0");
  std::string url = "http://" + l->Addr() + "/certs";
  auto serving = std::async(std::launch::async, [&, l = std::move(*l)]() mutable { return keys.Serve(std::move(l)); });

  extaccess::Verifier::Options o;
  o.keyURL = url;
  auto v = extaccess::Verifier::New("team", "aud", "owner@example.com", o);
  long exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  std::string input = base::Base64URLEncode(R"({"alg":"RS256","kid":"k1","typ":"JWT"})") + "." +
                      base::Base64URLEncode(R"({"iss":"https://team.cloudflareaccess.com","aud":["aud"],"sub":"1234","email":"owner@example.com","type":"app","iat":)" +
                                            std::to_string(exp - 3600) + ",\"exp\":" + std::to_string(exp) + "}");
  std::string token = input + "." + base::Base64URLEncode(Sign(key, input));
  base::Context ctx;
  if (!(*v)->Validate(ctx, token)) state.SkipWithError("token refused");  // also warms the cache
  for (auto _ : state) {
    auto r = (*v)->Validate(ctx, token);
    benchmark::DoNotOptimize(r);
  }
  // Closing comes first so that Serve can return; the wait would otherwise block.
  keys.Close();
  serving.wait();
  EVP_PKEY_free(key);
}
BENCHMARK(BM_ValidateWarmCache)->Unit(benchmark::kMicrosecond);

}  // namespace
