/*
 * Runs a real server on a loopback port chosen by the system and sends it one GET and one POST
 * through the client, checking the status, the bodies and a header the handler sets from the
 * decoded path.
 */
#include <gtest/gtest.h>
#include <thread>
#include "net/client.h"
#include "net/server.h"

TEST(Smoke, GetAndPost) {
  net::Server srv([](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1024);
    w.Header().Set("X-Path", r.Path());
    (void)w.Write("hello " + r.Method() + " " + (body ? *body : body.error().Text()));
  });
  auto l = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  std::string url = "http://" + l->Addr() + "/a%20b?x=1";
  std::thread t([&] { auto r = srv.Serve(std::move(*l)); EXPECT_TRUE(r.error().Is(net::kServerClosed)); });
  net::Client c;
  auto r = c.Get(base::Context::Background(), url);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello GET ");
  EXPECT_EQ(r->headers.Value("X-Path"), "/a b");
  r = c.Post(base::Context::Background(), url, "text/plain", "data");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "hello POST data");
  // Close has to come before join, because Serve blocks its thread until the server is closed.
  srv.Close();
  t.join();
}
