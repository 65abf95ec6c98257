// Form bodies and queries from outside, as the OAuth server reads them.
// - The whole input as a form: what ParseQuery accepts, the lenient parse
//   gives back pair for pair, and it survives EncodeQuery and a second parse;
//   one component that unescapes survives QueryEscape.
// - The input as a request to the server (in memory, no state file): the first
//   byte picks the route ('A' authorize query, 'T' token body, 'V' revocation
//   body, 'R' registration body followed by the whole flow for the client it
//   registers), any other first byte sends the input both as the authorize
//   query and as the token body. "$CLIENT" stands for a registered client's id.
//   A token or revocation input whose first line starts with "Basic " sends
//   that line as the Authorization header. Every answer is a status the server
//   uses and, when it says JSON, one JSON object.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/http.h"
#include "quickoauth/server.h"

namespace {

constexpr std::string_view kHost = "abc-def.trycloudflare.com";
const std::string kResource = "https://abc-def.trycloudflare.com/s3cret";
const std::string kVerifier = std::string(43, 'v');

quickoauth::SysTime clockNow = quickoauth::SysTime{} + std::chrono::hours(24 * 365 * 56);

void CheckAnswer(const net::ResponseRecorder& w) {
  int s = w.Status();
  if (s != 200 && s != 201 && s != 302 && s != 303 && s != 400 && s != 401 && s != 404 && s != 405 && s != 429) {
    std::abort();
  }
  if (w.Result().Value("Content-Type").starts_with("application/json")) {
    auto v = base::json::Parse(w.Body());
    if (!v || !v->IsObject()) std::abort();
  }
}

net::ResponseRecorder Call(quickoauth::Server& srv, const std::string& method, const std::string& target,
                           net::Headers h, std::string body) {
  h.Set("Host", kHost);
  auto r = net::Request::Make(method, target, h, std::move(body));
  net::ResponseRecorder w;
  if (!srv.Handle(w, r)) std::abort();  // every target here is one of its paths
  CheckAnswer(w);
  return w;
}

net::ResponseRecorder Form(quickoauth::Server& srv, const std::string& path, std::string body,
                           const std::string& authorization = "") {
  net::Headers h;
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  if (!authorization.empty()) h.Set("Authorization", authorization);
  return Call(srv, "POST", path, h, std::move(body));
}

std::string Member(const std::string& body, std::string_view key) {
  auto v = base::json::Parse(body);
  const base::json::Value* m = v ? v->Find(key) : nullptr;
  return m && m->IsString() ? m->AsString() : "";
}

std::string QueryValue(std::string_view url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return "";
  for (auto& [k, v] : net::ParseQueryLenient(url.substr(q + 1))) {
    if (k == key) return v;
  }
  return "";
}

std::string Replace(std::string s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A registered public client's id; "" when registration failed.
std::string Register(quickoauth::Server& srv, std::string body) {
  net::Headers h;
  h.Set("Content-Type", "application/json");
  auto w = Call(srv, "POST", "/oauth/register", h, std::move(body));
  return w.Status() == 201 ? Member(w.Body(), "client_id") : "";
}

// Authorisation, the owner's decision, the code's exchange and what follows
// for a client registered with `redirect`: the redirect's own query comes back
// with the answer's pairs in it; `pick` chooses what is done with the tokens.
void Flow(quickoauth::Server& srv, const std::string& clientId, const std::string& redirect, bool allow,
          std::size_t pick) {
  std::string target = "/oauth/authorize?" + net::EncodeQuery({{"response_type", "code"},
                                                               {"client_id", clientId},
                                                               {"redirect_uri", redirect},
                                                               {"code_challenge", quickoauth::digest(kVerifier)},
                                                               {"code_challenge_method", "S256"},
                                                               {"state", "st"},
                                                               {"resource", kResource}});
  auto asked = Call(srv, "GET", target, {}, "");
  if (asked.Status() != 303) return;  // the per-client or table limits
  std::string waiting = asked.Result().Value("Location");
  std::string id = QueryValue(waiting, "request");
  if (id.empty() || !srv.Decide(id, allow)) std::abort();
  auto answered = Call(srv, "GET", waiting, {}, "");
  if (answered.Status() != 302) std::abort();
  std::string back = answered.Result().Value("Location");
  if (QueryValue(back, "state") != "st") std::abort();
  std::string code = QueryValue(back, "code");
  if (!allow) {
    if (QueryValue(back, "error") != "access_denied") std::abort();
    return;
  }
  if (code.empty()) std::abort();
  auto tokens = Form(srv, "/oauth/token",
                     net::EncodeQuery({{"grant_type", "authorization_code"},
                                       {"code", code},
                                       {"client_id", clientId},
                                       {"redirect_uri", redirect},
                                       {"code_verifier", kVerifier}}));
  if (tokens.Status() != 200) {
    if (tokens.Status() != 429) std::abort();
    return;
  }
  // The tokens' later life: a refresh, a refresh token used twice, and the
  // client revoking its own tokens while others are held.
  std::string access = Member(tokens.Body(), "access_token"), refresh = Member(tokens.Body(), "refresh_token");
  auto refreshWith = [&](const std::string& t) {
    return Form(srv, "/oauth/token",
                net::EncodeQuery({{"grant_type", "refresh_token"}, {"refresh_token", t}, {"client_id", clientId}}));
  };
  auto revoke = [&](const std::string& t) {
    if (Form(srv, "/oauth/revoke", net::EncodeQuery({{"token", t}, {"client_id", clientId}})).Status() != 200) {
      std::abort();
    }
  };
  auto next = refreshWith(refresh);
  if (next.Status() != 200) return;  // the token limits
  switch (pick % 3) {
    case 0:
      revoke(access);
      break;
    case 1:
      if (refreshWith(refresh).Status() != 400) std::abort();  // used before: the family ends
      if (refreshWith(Member(next.Body(), "refresh_token")).Status() != 400) std::abort();
      break;
    default:
      revoke(refresh);  // retired already: ends the family it started
      revoke(Member(next.Body(), "access_token"));
  }
}

void ServerInput(std::string_view in) {
  static quickoauth::Server* srv =
      new quickoauth::Server([] { return kResource; }, "quick", [] { return clockNow; });
  static std::string client;
  static int uses = 0;
  // Time moves, so that grants, codes and registrations expire and the tables
  // are pruned; the fixed client is registered again before its life ends.
  clockNow += std::chrono::seconds(20);
  if (client.empty() || ++uses > 20) {
    client = Register(*srv, R"({"redirect_uris":["https://client.example.com/cb?keep=1&z=last"],)"
                            R"("token_endpoint_auth_method":"none","client_name":"fuzz"})");
    uses = 0;
  }
  char route = in.empty() ? '\0' : in[0];
  std::string rest = Replace(std::string(in.empty() ? in : in.substr(1)), "$CLIENT", client);
  std::string authorization;
  if ((route == 'T' || route == 'V') && rest.starts_with("Basic ")) {
    auto nl = rest.find('\n');
    authorization = rest.substr(0, nl);
    rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
  }
  switch (route) {
    case 'A':
      Call(*srv, "GET", "/oauth/authorize?" + rest, {}, "");
      break;
    case 'T':
      Form(*srv, "/oauth/token", rest, authorization);
      break;
    case 'V':
      Form(*srv, "/oauth/revoke", rest, authorization);
      break;
    case 'R': {
      std::string id = Register(*srv, rest);
      if (id.empty()) break;
      auto doc = base::json::Parse(rest);
      const base::json::Value* uris = doc ? doc->Find("redirect_uris") : nullptr;
      const base::json::Value* method = doc ? doc->Find("token_endpoint_auth_method") : nullptr;
      if (!uris || !uris->IsArray() || uris->Items().empty() || !uris->Items()[0].IsString() || !method ||
          !method->IsString() || method->AsString() != "none") {
        break;
      }
      Flow(*srv, id, uris->Items()[0].AsString(), rest.size() % 2 == 0, rest.size() / 2);
      break;
    }
    default: {
      std::string whole = Replace(std::string(in), "$CLIENT", client);
      Call(*srv, "GET", "/oauth/authorize?" + whole, {}, "");
      Form(*srv, "/oauth/token", whole);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto strict = net::ParseQuery(in);
  auto lenient = net::ParseQueryLenient(in);
  if (strict) {
    if (lenient != *strict) std::abort();
    auto again = net::ParseQuery(net::EncodeQuery(*strict));
    if (!again || *again != *strict) std::abort();
  }
  if (auto one = net::QueryUnescape(in)) {
    auto back = net::QueryUnescape(net::QueryEscape(*one));
    if (!back || *back != *one) std::abort();
  }
  ServerInput(in);
  return 0;
}
