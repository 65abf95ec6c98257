#pragma once
// Requests and redirects of the OAuth server's routes, in memory.
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "net/http.h"

namespace oauthtest {

class StringBody : public net::BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  base::Result<std::string> Read(std::size_t limit) override {
    if (s_.size() > limit) return base::Fail(std::string(net::kBodyTooLargeText), net::kBodyTooLarge);
    return std::exchange(s_, {});
  }

 private:
  std::string s_;
};

// The value of key in the query of url, or "" when there is none.
inline std::string QueryValue(const std::string& url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  auto pairs = net::ParseQuery(url.substr(q + 1));
  if (!pairs) return "";
  for (auto& [k, v] : *pairs) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace oauthtest
