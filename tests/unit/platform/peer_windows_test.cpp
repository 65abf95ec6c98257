// The user at the other end of a loopback connection on Windows: the owning
// process of the client's socket, from the system's TCP table, and its token.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/peer.h"
#include "unit/platform/windows_scratch.h"

namespace {

struct Winsock {
  Winsock() {
    WSADATA d;
    ok = ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }
  ~Winsock() { ::WSACleanup(); }
  bool ok;
};

std::string Text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(::ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  std::string out(1, '[');  // built step by step: g++ 12 misreads "[" + string as overlapping
  out += host;
  out += "]:";
  out += std::to_string(::ntohs(v6->sin6_port));
  return out;
}

// A connected pair on loopback; the addresses as "host:port" from each side.
struct Pair {
  SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
  std::string clientAddr, serverAddr;
  explicit Pair(int family) {
    listener = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a{};
    int len;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    server = ::accept(listener, nullptr, nullptr);
    sockaddr_storage c{}, s{};
    int cl = sizeof c, sl = sizeof s;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &cl);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&s), &sl);
    clientAddr = Text(c);
    serverAddr = Text(s);
  }
  ~Pair() {
    for (SOCKET s : {client, server, listener}) {
      if (s != INVALID_SOCKET) ::closesocket(s);
    }
  }
};

TEST(WindowsPeerTest, TheClientsOwnerIsThisUser) {
  Winsock ws;
  ASSERT_TRUE(ws.ok);
  const std::string me = platform::CurrentUser();
  EXPECT_TRUE(me.starts_with("S-1-")) << me;
  for (int family : {AF_INET, AF_INET6}) {
    Pair p(family);
    ASSERT_FALSE(p.clientAddr.empty()) << "no loopback connection for family " << family;
    auto user = platform::LoopbackPeerUser(p.clientAddr, p.serverAddr);
    if (windows_test::UnderWine()) {
      // Wine finds the connection but names no owning process for it.
      ASSERT_FALSE(user.has_value());
      EXPECT_EQ(user.error().Text(), "peer lookup: the system names no owner for " + p.clientAddr);
      // So nothing is believed to come from the tunnel client there.
      EXPECT_FALSE(platform::LoopbackPeerIsProcess(p.clientAddr, p.serverAddr, static_cast<int>(::GetCurrentProcessId())));
      continue;
    }
    ASSERT_TRUE(user.has_value()) << p.clientAddr << " -> " << p.serverAddr << ": " << user.error().Text();
    EXPECT_EQ(*user, me);
    EXPECT_TRUE(platform::LoopbackPeerIsProcess(p.clientAddr, p.serverAddr, static_cast<int>(::GetCurrentProcessId())));
    EXPECT_FALSE(platform::LoopbackPeerIsProcess(p.clientAddr, p.serverAddr, 4));  // the System process
    // The connection seen the other way round is not the client's.
    EXPECT_FALSE(platform::LoopbackPeerUser(p.serverAddr, "127.0.0.1:1").has_value());
  }
}

TEST(WindowsPeerTest, UnknownOrMalformedEndsAreErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:1", "127.0.0.1:2"},  // no such connection
      {"127.0.0.1", "127.0.0.1:2"},
      {"localhost:80", "127.0.0.1:2"},
      {"[::1]:70000", "[::1]:2"},
      {"127.0.0.1:0", "127.0.0.1:2"},
  };
  for (const auto& [client, server] : cases) {
    auto r = platform::LoopbackPeerUser(client, server);
    ASSERT_FALSE(r.has_value()) << client;
    EXPECT_TRUE(r.error().Text().starts_with("peer lookup: ")) << r.error().Text();
  }
}

}  // namespace
