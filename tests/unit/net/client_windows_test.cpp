// The Windows client goes out through the system's HTTP stack and trusts the
// system's certificate store alone.
#include <gtest/gtest.h>

#include "net/client.h"
#include "unit/net/client_fixture.h"

namespace nettest {

std::optional<HttpsStandIn> StartHttps(net::Handler, std::string_view) { return std::nullopt; }

}  // namespace nettest

namespace {

TEST(WindowsClient, APrivateCAIsRefusedRatherThanIgnored) {
  net::ClientOptions opt;
  opt.extraCAPem = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  net::Client client(opt);
  auto r = client.Get(base::Context::Background(), "https://127.0.0.1:9/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "GET \"https://127.0.0.1:9/x\": tls: extra CA: not supported by this system's TLS");
}

}  // namespace
