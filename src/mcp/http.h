#pragma once
// The streamable-HTTP transport: one endpoint that speaks both eras of the
// protocol. Clients of the session era (initialize first, then requests that
// carry the Mcp-Session-Id it minted) and clients of the stateless era (every
// request carries its protocol version, capabilities and client information in
// its own metadata and headers) are told apart per request.
//
// Tool calls of all clients together run at most `workers` at once; more wait
// for a turn. A client that goes away cancels its call (and the processes it
// started).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "mcp/server.h"
#include "net/http.h"

namespace mcp {

struct HTTPOptions {
  // The path the endpoint answers on ("/" + secret); other paths get 404.
  std::string endpointPath = "/";
  // Live session-era sessions at most, and of them per principal (who the
  // request's credential names, net::Request::Principal). A principal at its
  // share, or anyone when the table is full, ends the asker's own session
  // idle longest; only when it has none idle does a full table end the one
  // idle longest overall.
  std::size_t maxSessions = 256;
  std::size_t maxSessionsPerPrincipal = 64;
  // A session unused for this long is ended.
  std::chrono::milliseconds sessionIdle = std::chrono::minutes(30);
  // Tool calls running at once, all clients together.
  std::size_t workers = 16;
  // Largest request body.
  std::size_t maxBody = 8 * 1024 * 1024;
};

class HTTPTransport {
 public:
  HTTPTransport(Server& server, HTTPOptions opts = {});
  ~HTTPTransport();  // Close
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  // Serves one request on the endpoint.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r);
  // A handler that calls ServeHTTP; it keeps what it needs alive, and answers
  // 503 once the transport has closed.
  net::Handler Handler();

  // Ends every session and cancels every call in progress; later requests
  // are refused with 503.
  void Close();

  // Session-era sessions now live (for tests and status).
  std::size_t Sessions() const;
  // Those of one principal.
  std::size_t SessionsOf(const std::string& principal) const;
  // Ends every session of the principal (its calls in progress end with it):
  // the owner has cut its client off.
  void EndPrincipal(const std::string& principal);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mcp
