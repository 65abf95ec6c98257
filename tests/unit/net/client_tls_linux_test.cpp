// The client's TLS: which servers it trusts, and the test TLS front itself.
// (On Windows the client trusts the system's store; these need the tests' own CA.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "net/client.h"
#include "net/server.h"
#include "unit/net/client_fixture.h"
#include "unit/net/tls_fixture.h"

namespace nettest {

std::optional<HttpsStandIn> StartHttps(net::Handler handler, std::string_view path) {
  auto srv = std::make_shared<HttpsTestServer>(std::move(handler));
  return HttpsStandIn{srv, srv->Url(path), srv->CAPem()};
}

}  // namespace nettest

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using nettest::Bg;
using nettest::Prefix;

// ---- HTTPS ------------------------------------------------------------------------------

enum class Trust {
  kTestCA,   // extraCAPem is the CA that issued the server's certificate
  kNone,     // the system store only
  kOtherCA,  // a CA that did not issue it
  kGarbage,  // extraCAPem is no certificate at all
};

struct TlsCase {
  const char* name;
  std::vector<std::string> certNames;
  std::string urlHost;
  Trust trust;
  bool ok;
  const char* sni;    // what the server sees on success ("" for none)
  const char* cause;  // part of the error otherwise
};

class ClientTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(ClientTls, VerifiesTheServer) {
  const auto& c = GetParam();
  std::atomic<int> hits{0};
  nettest::HttpsTestServer srv(
      [&](net::ResponseWriter& w, net::Request& r) {
        ++hits;
        w.Header().Set("X-Host", r.Host());
        (void)w.Write("secret");
      },
      c.certNames);
  net::ClientOptions opt;
  switch (c.trust) {
    case Trust::kTestCA:
      opt.extraCAPem = srv.CAPem();
      break;
    case Trust::kNone:
      break;
    case Trust::kOtherCA:
      opt.extraCAPem = nettest::TestCA("Other Test CA").CertPem();
      break;
    case Trust::kGarbage:
      opt.extraCAPem = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
      break;
  }
  net::Client client(opt);
  std::string url = srv.Url("/k", c.urlHost);
  auto r = client.Get(Bg(), url);
  if (c.ok) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "secret");
    EXPECT_EQ(r->headers.Value("X-Host"), c.urlHost + ":" + std::to_string(srv.Port()));
    EXPECT_THAT(srv.Front().ServerNames(), ElementsAre(c.sni));
  } else {
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_THAT(r.error().Text(), StartsWith(Prefix("GET", url)));
    EXPECT_THAT(r.error().Text(), HasSubstr(c.cause));
    EXPECT_THAT(srv.Front().ServerNames(), ::testing::IsEmpty());
  }
  EXPECT_EQ(hits.load(), c.ok ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Client, ClientTls,
    ::testing::Values(
        TlsCase{"TrustedThroughExtraCA", {"localhost", "127.0.0.1"}, "localhost", Trust::kTestCA, true, "localhost", ""},
        TlsCase{"IPAddressInCert", {"127.0.0.1"}, "127.0.0.1", Trust::kTestCA, true, "", ""},
        TlsCase{"UntrustedWithoutExtraCA", {"localhost"}, "localhost", Trust::kNone, false, "",
                "certificate verify failed"},
        TlsCase{"SignedByAnotherCA", {"localhost"}, "localhost", Trust::kOtherCA, false, "",
                "certificate verify failed"},
        TlsCase{"CertForAnotherName", {"other.test"}, "localhost", Trust::kTestCA, false, "",
                "certificate verify failed"},
        TlsCase{"IPNotInCert", {"localhost"}, "127.0.0.1", Trust::kTestCA, false, "", "certificate verify failed"},
        TlsCase{"UnreadableExtraCA", {"localhost"}, "localhost", Trust::kGarbage, false, "", "extra CA"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the TLS front itself ------------------------------------------------------------------

// Bodies many times the relay's buffer, both ways, arrive whole.
TEST(TlsFront, RelaysLargeBodiesBothWays) {
  nettest::HttpsTestServer srv([](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(4 << 20);
    if (!body) {
      net::Error(w, body.error().Text(), 400);
      return;
    }
    std::string reversed(body->rbegin(), body->rend());
    (void)w.Write(reversed);
  });
  std::string body;
  for (int i = 0; body.size() < (1 << 20); ++i) body += std::to_string(i) + ",";
  net::ClientOptions opt;
  opt.extraCAPem = srv.CAPem();
  net::Client client(opt);
  auto r = client.Post(Bg(), srv.Url("/rev"), "text/plain", body);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(body.rbegin(), body.rend()));
}

// A client that connects and never finishes its handshake must not keep the
// front (or the test) alive.
TEST(TlsFront, ShutsDownWithConnectionsOpen) {
  std::optional<nettest::HttpsTestServer> srv(std::in_place, [](net::ResponseWriter& w, net::Request&) {
    (void)w.Write("x");
  });
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(srv->Port())});
  ASSERT_TRUE(sock.is_open());
  srv.reset();
  // The front closed its end: a read sees the end of the stream, not a hang.
  char byte;
  std::optional<boost::system::error_code> got;
  sock.async_read_some(boost::asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) { got = ec; });
  io.run_for(5s);
  ASSERT_TRUE(got) << "the front left the connection open";
  EXPECT_TRUE(*got == boost::asio::error::eof || *got == boost::asio::error::connection_reset) << got->message();
}

}  // namespace
