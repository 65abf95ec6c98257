/*
 * Creates throwaway certificates with OpenSSL and runs a TLS-terminating relay on Boost.Asio
 * coroutines. TestCA keeps its key and certificate as PEM text, and Issue parses them again to
 * sign each leaf. TlsFront accepts on one background thread; each connection goes through a
 * handshake, a backend connect and then two copying coroutines, one per direction. The coroutines
 * own the connection through shared pointers, while the front keeps weak ones so that its
 * destructor can close whatever is still open. Sockets are touched on that thread alone, and the
 * recorded server names are guarded by a mutex.
 */
#include "unit/net/tls_fixture.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <list>
#include <mutex>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace nettest {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// ---- certificates -------------------------------------------------------------

[[noreturn]] void Throw(std::string_view what) {
  std::string text = "tls fixture: " + std::string(what);
  // Takes the oldest queued OpenSSL error, usually the root cause. The rest of the queue is
  // cleared below, so a later failure on this thread does not report a stale reason.
  if (unsigned long e = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    text += ": " + std::string(buf.data());
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

// The free function is a template argument rather than a stored pointer, so the deleter has no
// state and the unique_ptr can be default-constructed from a raw pointer alone.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

KeyPtr NewKey() {
  KeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) Throw("EC key generation");
  return k;
}

// The pointer refers to the BIO's own buffer, which is not NUL-terminated, so the text is copied
// by length while the BIO is still alive.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyToPem(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) Throw("key PEM");
  return BioText(b.get());
}

std::string CertToPem(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), c) != 1) Throw("certificate PEM");
  return BioText(b.get());
}

KeyPtr ReadKey(const std::string& pem) {
  // The BIO reads the caller's string in place without copying it, so `pem` must outlive `b`.
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr k(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!k) Throw("reading the CA key");
  return k;
}

CertPtr ReadCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr c(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!c) Throw("reading the CA certificate");
  return c;
}

// A certificate for `key` named `commonName`, valid from an hour ago (so clock
// skew between threads does not matter) for a day, with a random serial.
CertPtr NewCert(EVP_PKEY* key, std::string_view commonName) {
  CertPtr c(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!c || X509_set_version(c.get(), 2) != 1) Throw("X509_new");
  BnPtr serial(BN_new());
  // 120 random bits fit in 15 bytes, within the 20 that X.509 allows for a serial. The conversion
  // writes straight into the certificate's own serial field.
  if (!serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c.get()))) {
    Throw("serial number");
  }
  if (!X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600) || !X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400)) {
    Throw("validity");
  }
  if (X509_set_pubkey(c.get(), key) != 1) Throw("public key");
  std::string cn(commonName);
  if (X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) != 1) {
    Throw("subject name");
  }
  return c;
}

// The context names issuer and subject because some values are computed from them: "hash" needs
// the subject's public key, and "keyid:always" needs the issuer's key identifier. Both must
// therefore be set before the call. X509_add_ext stores a copy, so `ext` is still freed here; -1
// appends it at the end.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) Throw("extension " + std::string(OBJ_nid2sn(nid)));
}

bool IsIPLiteral(const std::string& name) {
  error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

TestCA::TestCA(std::string_view commonName) {
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), commonName);
  // Issuer and subject are the same name, which makes the certificate self-issued. Issue later
  // copies this subject into the issuer field of each leaf, so that clients can build the chain.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) Throw("issuer name");
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names, key and extensions. X509_sign
  // returns the signature's size, so success is a positive number rather than exactly 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) Throw("signing the CA");
  ca_.certPem = CertToPem(cert.get());
  ca_.keyPem = KeyToPem(key.get());
}

CertKey TestCA::Issue(const std::vector<std::string>& names) const {
  if (names.empty()) throw std::invalid_argument("tls fixture: a leaf needs at least one name");
  // Each call parses its own copies of the CA key and certificate, so concurrent calls share no
  // OpenSSL objects.
  KeyPtr caKey = ReadKey(ca_.keyPem);
  CertPtr caCert = ReadCert(ca_.certPem);
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), names.front());
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) != 1) Throw("issuer name");
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIPLiteral(n) ? "IP:" : "DNS:") + n;
  }
  AddExt(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  AddExt(cert.get(), caCert.get(), NID_subject_alt_name, san);
  AddExt(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0) Throw("signing the leaf");
  return CertKey{CertToPem(cert.get()), KeyToPem(key.get())};
}



// ---- TLS front ----------------------------------------------------------------

namespace {

// One relayed connection. Lives on the front's single thread.
struct Relay {
  Relay(asio::io_context& io, ssl::context& tls) : client(io, tls), backend(io) {}
  ssl::stream<tcp::socket> client;
  tcp::socket backend;
  // One for each copying coroutine. Both run on the front's thread, so a plain int is enough.
  int openDirections = 2;

  // May run more than once for a connection, so close errors are dropped. Closing the sockets also
  // makes pending reads and writes finish with an error, which ends the coroutines waiting on
  // them.
  void Close() {
    error_code ec;
    client.lowest_layer().close(ec);
    backend.close(ec);
  }
};

}  // namespace

struct TlsFront::Impl {
  // Declared first so that it is destroyed last, after the acceptor that refers to it.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  tcp::endpoint backend;
  int port = 0;
  std::thread thread;
  // Front thread only.
  std::list<std::weak_ptr<Relay>> relays;
  bool stopping = false;

  mutable std::mutex mu;
  std::vector<std::string> names;

  asio::awaitable<void> Accept() {
    for (;;) {
      auto relay = std::make_shared<Relay>(io, tls);
      error_code ec;
      co_await acceptor.async_accept(relay->client.lowest_layer(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // closed by the destructor
      if (stopping) {
        // Accepted just before the destructor closed everything.
        relay->Close();
        co_return;
      }
      // Drops entries of finished connections, so the list does not grow with every connection
      // ever accepted.
      std::erase_if(relays, [](const std::weak_ptr<Relay>& w) { return w.expired(); });
      relays.push_back(relay);
      asio::co_spawn(io, Serve(relay), asio::detached);
    }
  }

  // The pointer is taken by value so that the coroutine frame keeps the relay alive across each
  // suspension. The backend is contacted after the handshake succeeds, so a failed handshake never
  // reaches it.
  asio::awaitable<void> Serve(std::shared_ptr<Relay> r) {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await r->client.async_handshake(ssl::stream_base::server, token);
    if (ec) {
      r->Close();
      co_return;
    }
    {
      // The name belongs to the TLS session and is null when the client sent none, hence the copy
      // and the empty fallback. The block releases the lock before the next co_await, so it is
      // never held while suspended.
      const char* sni = SSL_get_servername(r->client.native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mu);
      names.emplace_back(sni ? sni : "");
    }
    co_await r->backend.async_connect(backend, token);
    if (ec) {
      r->Close();
      co_return;
    }
    asio::co_spawn(io, ClientToBackend(r), asio::detached);
    asio::co_spawn(io, BackendToClient(r), asio::detached);
  }

  // Each direction ends on its own, passing the end of its input on as a TCP
  // half-close, so a request still being answered is not cut off.
  static void DirectionDone(Relay& r) {
    if (--r.openDirections == 0) r.Close();
  }

  static asio::awaitable<void> ClientToBackend(std::shared_ptr<Relay> r) {
    std::array<char, 16 * 1024> buf;
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
      std::size_t n = co_await r->client.async_read_some(asio::buffer(buf), token);
      if (ec) break;
      co_await asio::async_write(r->backend, asio::buffer(buf.data(), n), token);
      if (ec) {
        // With the backend unwritable, closing both sockets also wakes the opposite direction,
        // which would otherwise keep waiting for data.
        r->Close();
        break;
      }
    }
    error_code ignored;
    // Tells the backend that the request side has ended while its answer can still flow back.
    // After a Close this fails harmlessly, so the error is ignored.
    r->backend.shutdown(tcp::socket::shutdown_send, ignored);
    DirectionDone(*r);
  }

  static asio::awaitable<void> BackendToClient(std::shared_ptr<Relay> r) {
    std::array<char, 16 * 1024> buf;
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
      std::size_t n = co_await r->backend.async_read_some(asio::buffer(buf), token);
      if (ec) break;
      co_await asio::async_write(r->client, asio::buffer(buf.data(), n), token);
      if (ec) {
        r->Close();
        break;
      }
    }
    // A TCP half-close, not a TLS close_notify: a shutdown would race the
    // other direction's read on the same stream.
    error_code ignored;
    r->client.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    DirectionDone(*r);
  }
};

TlsFront::TlsFront(const CertKey& cert, int backendPort) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  m.tls.use_certificate_chain(asio::buffer(cert.certPem));
  m.tls.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
  m.backend = tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(backendPort));
  // Port 0 lets the system pick a free port, which is read back after binding. The socket is
  // listening before the constructor returns, so clients can connect at once.
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.bind(ep);
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();
  // The accept loop is queued before the thread starts, because run() returns immediately when it
  // has no work.
  asio::co_spawn(m.io, m.Accept(), asio::detached);
  m.thread = std::thread([&m] { m.io.run(); });
}

TlsFront::~TlsFront() {
  auto& m = *impl_;
  // The work is posted so that the acceptor, the relay list and the sockets are touched on the
  // front's own thread, without a lock.
  asio::post(m.io, [&m] {
    m.stopping = true;
    error_code ec;
    m.acceptor.close(ec);
    for (auto& w : m.relays) {
      if (auto r = w.lock()) r->Close();
    }
  });
  // With every socket closed each coroutine finishes, and run() returns once
  // nothing is left.
  m.thread.join();
}

int TlsFront::Port() const { return impl_->port; }

std::vector<std::string> TlsFront::ServerNames() const {
  // Returns a copy made under the lock, since the front thread may append a name at any moment.
  std::lock_guard lock(impl_->mu);
  return impl_->names;
}

// ---- HTTPS test server --------------------------------------------------------

HttpsTestServer::HttpsTestServer(net::Handler handler, std::vector<std::string> names, net::ServerOptions options)
    : backend_(std::move(handler), options), front_(ca_.Issue(names), backend_.Port()) {}

// The path is appended unchanged, so it needs its leading slash. The host should be one of the
// certificate's names, or a verifying client will refuse it.
std::string HttpsTestServer::Url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(front_.Port()) + std::string(path);
}

}  // namespace nettest
