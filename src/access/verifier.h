#pragma once
// Checks bearer tokens that another party signed, for owners who put their
// own identity provider in front of the program: Cloudflare Access (its
// signed assertion header) or an own OAuth issuer (bearer tokens). Exactly one
// person, named by e-mail, is admitted.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "access/jwt.h"
#include "base/context.h"
#include "base/result.h"
#include "net/client.h"
#include "net/http.h"

// The module lives in src/access/; its namespace cannot be called "access"
// because the C library declares a global function of that name.
namespace extaccess {

// Error kind of "signing keys temporarily unavailable: ...".
inline constexpr std::string_view kKeysUnavailable = "access.keys_unavailable";

// What tests (and nothing else) change: the clock, the key fetcher's client
// settings and time-out, where the log lines go, and (Access mode) the key URL.
struct VerifierOptions {
  std::function<base::SysTime()> now;
  net::ClientOptions client;
  std::function<void(std::string_view)> log;
  std::string keyURL;
  std::chrono::milliseconds fetchTimeout{5000};
};

class Verifier {
 public:
  using Options = VerifierOptions;

  // Cloudflare Access from VANTRY_ACCESS_TEAM/AUD/EMAIL; nullptr when none is set.
  static base::Result<std::unique_ptr<Verifier>> FromEnv(Options o = {});
  static base::Result<std::unique_ptr<Verifier>> New(std::string_view team, std::string_view audience,
                                                     std::string_view email, Options o = {});
  // An own issuer from VANTRY_OAUTH_ISSUER/RESOURCE/EMAIL; nullptr when none is set.
  static base::Result<std::unique_ptr<Verifier>> OAuthFromEnv(std::string_view endpointPath, Options o = {});
  static base::Result<std::unique_ptr<Verifier>> NewOAuth(std::string_view issuer, std::string_view resource,
                                                          std::string_view email, Options o = {});

  void SetAllowLegacy(bool allow);
  void SetLegacyToken(std::string token);

  // Nothing when the token is admitted.
  base::Result<void> Validate(const base::Context& ctx, std::string_view token);
  // The discovery answers of the own-issuer mode; false when not answered.
  bool Metadata(net::ResponseWriter& w, net::Request& r);
  net::Handler Wrap(net::Handler next);

  const std::string& issuer() const { return issuer_; }
  const std::string& audience() const { return audience_; }
  const std::string& jwksURL() const { return jwksURL_; }
  bool oauth() const { return oauth_; }

 private:
  Verifier(std::string issuer, std::string audience, std::string email, std::string jwksURL, bool oauth, Options o);

  base::Result<RSAPublicKey> key(const base::Context& ctx, const std::string& keyID);
  base::Result<std::map<std::string, RSAPublicKey>> fetchKeys(const base::Context& ctx);
  bool isLegacyAllowed(std::string_view token);
  bool resourceHostMatches(std::string_view host) const;
  std::string audienceOrigin() const;
  void logLine(const std::string& line) const;

  std::string issuer_, audience_, email_, jwksURL_;
  bool audienceParsed_ = false;
  std::string audienceOrigin_, audienceHost_;  // derived from audience_
  std::string metadataPath_;  // where the protected-resource metadata is served
  bool oauth_ = false;
  Options opt_;
  net::Client client_;

  std::mutex mu_;
  bool allowLegacy_ = false;
  std::string legacyToken_;
  std::map<std::string, RSAPublicKey> keys_;
  base::SysTime expires_{};       // keys_ are fresh until then
  base::SysTime fetchedAt_{};     // when keys_ were fetched; they are dropped a day later
  base::SysTime retryAt_{};       // no fetch before then after a failed one
  base::Error lastFailure_;       // what that failed fetch said
  base::SysTime nextRefetch_{};   // no fetch for an unknown key ID before then
};

}  // namespace extaccess
