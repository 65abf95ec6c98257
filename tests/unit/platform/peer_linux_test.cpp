// Which process holds the client end of a loopback connection: the program
// believes what its own tunnel client says of a remote client, and nobody
// else's word.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/peer.h"

namespace {

std::string Text(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// A connected pair on loopback, both ends in this process.
struct Pair {
  int listener = -1, client = -1, server = -1;
  std::string clientAddr, serverAddr;
  explicit Pair(int family) {
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_storage c{}, s{};
    socklen_t cl = sizeof c, sl = sizeof s;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &cl);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&s), &sl);
    clientAddr = Text(c);
    serverAddr = Text(s);
  }
  ~Pair() {
    for (int fd : {client, server, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(PeerProcess, OnlyTheProcessHoldingTheClientEndIsThePeer) {
  for (int family : {AF_INET, AF_INET6}) {
    Pair p(family);
    ASSERT_FALSE(p.clientAddr.empty()) << "no loopback connection for family " << family;
    EXPECT_TRUE(platform::LoopbackPeerIsProcess(p.clientAddr, p.serverAddr, ::getpid())) << p.clientAddr;
    // Another process (the one that started the tests holds none of our sockets),
    // no process, the connection read the wrong way round, and a bad address.
    EXPECT_FALSE(platform::LoopbackPeerIsProcess(p.clientAddr, p.serverAddr, ::getppid()));
    EXPECT_FALSE(platform::LoopbackPeerIsProcess(p.clientAddr, p.serverAddr, 0));
    EXPECT_FALSE(platform::LoopbackPeerIsProcess(p.serverAddr, "127.0.0.1:1", ::getpid()));
    EXPECT_FALSE(platform::LoopbackPeerIsProcess("localhost:80", p.serverAddr, ::getpid()));
  }
}

}  // namespace
