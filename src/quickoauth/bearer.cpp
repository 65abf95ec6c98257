// The bearer check in front of the MCP endpoint.
#include "quickoauth/server.h"

#include "base/sha256.h"
#include "base/strings.h"
#include "quickoauth/internal.h"

namespace quickoauth {

namespace json = base::json;
using namespace std::chrono_literals;

net::Handler Server::Wrap(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    Current cur = current();
    if (!cur.ok) {
      oauthError(w, 403, "tunnel_unavailable");
      return;
    }
    if (r.Host() != std::string_view(cur.origin).substr(8)) {
      oauthError(w, 421, "resource_host_mismatch");
      return;
    }
    if (auto origin = r.Header().Get("Origin"); origin && *origin != cur.origin) {
      oauthError(w, 403, "invalid_origin");
      return;
    }
    bool accepted = false;
    std::string principal;
    const std::string authorization = r.Header().Value("Authorization");
    auto fields = base::FieldsASCII(authorization);
    if (fields.size() == 2 && base::EqualFoldASCII(fields[0], "Bearer") && fields[1].size() <= kMaxBearer) {
      std::string d = digest(fields[1]);
      std::lock_guard lock(mu_);
      prune(cur.resource);
      auto it = access_.find(d);
      accepted = it != access_.end() && !revoked_.contains(it->second.Family) && it->second.Resource == cur.resource;
      if (accepted) {
        principal = "oauth:" + it->second.Client;
        // In memory only: saved with the next change, not on every request.
        if (auto c = clients_.find(it->second.Client); c != clients_.end()) c->second.LastUsed = now_();
      }
      if (!accepted && !legacyToken_.empty() && base::ConstantTimeEqual(fields[1], legacyToken_)) {
        accepted = true;
        principal = "bearer";
      }
    }
    if (!accepted) {
      // Only a request for the endpoint itself gets here, so pointing at the
      // resource's own metadata tells the caller nothing it did not know.
      const std::string metadataURL = cur.origin + std::string(kResourcePath) + cur.resource.substr(cur.origin.size());
      w.Header().Set("WWW-Authenticate", std::string("Bearer ") + (authorization.empty() ? "" : "error=\"invalid_token\", ") +
                                             "resource_metadata=\"" + metadataURL + "\", scope=\"mcp\"");
      oauthError(w, 401, "invalid_token");
      return;
    }
    r.SetPrincipal(std::move(principal));
    next(w, r);
  };
}

}  // namespace quickoauth
