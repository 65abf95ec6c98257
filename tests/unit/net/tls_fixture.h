#pragma once
// Test PKI and TLS for code that talks HTTPS: a CA made at test time that
// issues leaf certificates for chosen names, and a TLS front that terminates
// TLS with a test certificate and forwards the plaintext to a loopback server. Everything
// lives on loopback and shuts down in its destructor. Setup failures throw, so
// a broken fixture fails the test that uses it instead of going unnoticed.
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/server.h"
#include "unit/net/loopback_server.h"

namespace nettest {

// A certificate (chain) and its private key, both PEM.
struct CertKey {
  std::string certPem;
  std::string keyPem;
};

// A self-signed CA with a fresh EC P-256 key. Issue is const and keeps no
// state, so one CA may issue from several threads.
class TestCA {
 public:
  explicit TestCA(std::string_view commonName = "Veldrin Test CA");

  const std::string& CertPem() const { return ca_.certPem; }
  const CertKey& CertAndKey() const { return ca_; }

  // A server leaf valid from an hour ago for a day. Each name becomes a
  // subjectAltName: an IPv4/IPv6 literal an IP entry, anything else a DNS entry.
  // The first name is also the subject's common name.
  CertKey Issue(const std::vector<std::string>& names) const;

 private:
  CertKey ca_;
};

// Terminates TLS on 127.0.0.1 (a free port) with the given certificate and
// relays each connection's plaintext to 127.0.0.1:<backendPort>, both ways,
// until either side closes. Runs on one thread of its own; the destructor
// closes the listener and every connection and joins it.
class TlsFront {
 public:
  TlsFront(const CertKey& cert, int backendPort);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  int Port() const;
  // The server name (SNI) of every completed handshake in order; "" for a
  // handshake without one.
  std::vector<std::string> ServerNames() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A handler behind a TLS front, with a certificate issued by its own CA for
// `names` (by default "localhost" and 127.0.0.1). Clients trust it through
// CAPem(), for example as net::ClientOptions::extraCAPem.
class HttpsTestServer {
 public:
  explicit HttpsTestServer(net::Handler handler, std::vector<std::string> names = {"localhost", "127.0.0.1"},
                           net::ServerOptions options = {});

  int Port() const { return front_.Port(); }
  // "https://<host>:<port>" followed by `path`.
  std::string Url(std::string_view path = "/", std::string_view host = "localhost") const;
  const std::string& CAPem() const { return ca_.CertPem(); }
  const TestCA& CA() const { return ca_; }
  TlsFront& Front() { return front_; }
  LoopbackServer& Backend() { return backend_; }

 private:
  TestCA ca_;
  LoopbackServer backend_;
  TlsFront front_;
};

}  // namespace nettest
