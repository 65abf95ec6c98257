#pragma once
// A request body held in memory, as the OAuth server's routes read it.
#include <string>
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

}  // namespace oauthtest
