// A control panel POST body from outside, decoded as the API decodes it: the
// first JSON value as an object (null as an empty one, nothing past 64 KiB),
// then each route's decoding of it. The configuration is applied onto a copy
// of a Config: a refusal leaves the copy as it was, an accepted document
// applied a second time changes nothing, and the record written back decodes
// onto itself unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/dashboard_internal.h"
#include "guard/config.h"
#include "net/http.h"

namespace {

std::optional<base::json::Value> Decode(std::string body) {
  auto r = net::Request::Make("POST", "/api/config", {}, std::move(body));
  return desktop::ReadObject(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto object = Decode(body);
  if (object && (!object->IsObject() || body.empty())) std::abort();
  // An input that starts with two spaces is also sent padded with leading
  // spaces to exactly the limit (decoded the same) and to one byte past it
  // (refused).
  if (size >= 2 && data[0] == ' ' && data[1] == ' ') {
    if (Decode(std::string(65537 - std::min<size_t>(size, 65537), ' ') + body)) std::abort();
    if (size <= 65536) {
      auto padded = Decode(std::string(65536 - size, ' ') + body);
      if (padded.has_value() != object.has_value() || (padded && !(*padded == *object))) std::abort();
    }
  }
  if (!object) return 0;

  if (auto dirs = desktop::DecodeWorkspaceList(*object)) {
    const base::json::Value* list = object->Find("workspace_whitelist");
    if (!list || (list->IsArray() ? list->Items().size() != dirs->size() : !dirs->empty())) std::abort();
  }
  if (auto decision = desktop::DecodeOAuthDecision(*object)) {
    const base::json::Value* id = object->Find("request_id");
    if (!id || !id->IsString() || id->AsString() != decision->requestId) std::abort();
  }

  static const guard::Config base = [] {
    guard::Config c;
    c.WorkspaceWhitelist = {"/home/u/a", "/srv"};
    c.TunnelToken = "t0ken";
    c.SecretPath = "s3cret";
    return c;
  }();
  guard::Config next = base;
  guard::ProtectedTokens sealed;
  const std::string doc = base::json::Write(*object);
  if (!guard::decodeStoredConfig(doc, next, sealed)) {
    if (!(next == base)) std::abort();
    return 0;
  }
  guard::Config twice = next;
  guard::ProtectedTokens sealedTwice = sealed;
  if (!guard::decodeStoredConfig(doc, twice, sealedTwice) || !(twice == next)) std::abort();
  base::json::Writer w;
  w.BeginObject();
  guard::writeConfigMembers(w, next);
  w.EndObject();
  guard::Config back = next;
  if (!guard::decodeStoredConfig(w.str(), back, sealedTwice) || !(back == next)) std::abort();
  return 0;
}
