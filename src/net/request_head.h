#pragma once
// The checks a request head must pass, shared by the connection and the
// in-memory parse. Beast's message types appear here, so only the two files
// that parse requests include it.
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace net {

// The checks a request head must pass before a handler sees it: a status and
// its detail text for a refusal, 0 to go on.
struct HeadCheck {
  int status = 0;
  std::string_view detail;
  bool expectContinue = false;
};

HeadCheck CheckHead(const boost::beast::http::request_header<>& req);

}  // namespace net
