// The polite way out: an older instance is asked to quit through its own
// control panel, with the session token its page hands out.
#include <chrono>
#include <string>

#include <re2/re2.h>

#include "instance/internal.h"
#include "net/client.h"

namespace instance {

namespace {

constexpr std::size_t kPageReadLimit = 262144;
// The client fails a body longer than its limit instead of cutting it, so it
// is let take in more than is looked at (the page's first 262144 bytes, none
// of the quit answer's); the 3 seconds bound the reading as well.
constexpr std::size_t kClientBodyLimit = 16u << 20;

constexpr std::string_view kApplicationNameTag = R"(<meta name="application-name" content="Veldrin">)";

const RE2& tokenPattern() {
  static const RE2 re(R"re(const vantryToken = "([a-f0-9]{48})")re");
  return re;
}

}  // namespace

bool requestQuit(const base::Context& ctx, const std::string& address, std::chrono::milliseconds limit) {
  // Made before the clock starts: setting up its TLS trust store is no part of
  // the exchange.
  net::Client client(net::ClientOptions{.timeout = limit, .maxBodyBytes = kClientBodyLimit});
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  const std::string base = "http://" + address;

  auto page = client.Get(limited, base + "/");
  if (!page || page->status != 200) return false;
  std::string_view body = page->body;
  if (body.size() > kPageReadLimit) body = body.substr(0, kPageReadLimit);
  if (body.find(kApplicationNameTag) == std::string_view::npos) return false;
  std::string token;
  if (!RE2::PartialMatch(body, tokenPattern(), &token)) return false;

  net::Headers headers;
  headers.Set("X-Vantry-Token", token);
  auto answer = client.Post(limited, base + "/api/app/quit", "application/json", "{}", headers);
  if (!answer) return false;
  // Only the status counts.
  return answer->status >= 200 && answer->status <= 299;
}

}  // namespace instance
