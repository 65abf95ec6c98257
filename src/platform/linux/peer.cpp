#include "platform/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/endpoint.h"
#include "platform/linux/fd.h"
#include "platform/linux/syserror.h"

namespace platform {

namespace {

// The address is in network byte order and the port in host order. IPv4 fills only the first four
// bytes.
struct Endpoint {
  int family = 0;
  unsigned char addr[16] = {};
  std::uint16_t port = 0;
};

// "127.0.0.1:53122" or "[::1]:53122"; an IPv4-mapped IPv6 address counts as IPv4,
// which is how the kernel files such a connection.
bool ParseEndpoint(std::string_view text, Endpoint& ep) {
  std::string host;
  if (!SplitEndpoint(text, host, ep.port)) return false;
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), ep.addr) == 1) {
    ep.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ep.family = AF_INET;
      std::memcpy(ep.addr, v6.s6_addr + 12, 4);
    } else {
      ep.family = AF_INET6;
      std::memcpy(ep.addr, v6.s6_addr, 16);
    }
  } else {
    return false;
  }
  return true;
}

struct PeerSocket {
  unsigned uid = 0;
  unsigned inode = 0;
};

// One exact lookup through the kernel's socket diagnostics (what `ss` uses):
// the socket whose local end is the client's and whose remote end is ours.
base::Result<PeerSocket> LookupPeer(std::string_view client, std::string_view server) {
  Endpoint src, dst;
  if (!ParseEndpoint(client, src) || !ParseEndpoint(server, dst) || src.family != dst.family) {
    return base::Fail("peer lookup: bad address " + std::string(client) + " -> " + std::string(server));
  }
  posix::Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) return base::Fail(posix::SysError("socket", "netlink", errno));

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<std::uint8_t>(src.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(src.port);
  msg.req.id.idiag_dport = htons(dst.port);
  std::memcpy(msg.req.id.idiag_src, src.addr, src.family == AF_INET ? 4 : 16);
  std::memcpy(msg.req.id.idiag_dst, dst.addr, dst.family == AF_INET ? 4 : 16);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Fail(posix::SysError("sendto", "netlink", errno));
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(posix::SysError("recv", "netlink", errno));
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return base::Fail("peer lookup: no connection from " + std::string(client) + ": " +
                          posix::ErrnoText(e->error < 0 ? -e->error : e->error));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        // The kernel matches a listening socket on the port alone; only the
        // connected socket whose far end is ours is the client's.
        constexpr std::uint8_t kListen = 10;
        if (d->idiag_state == kListen || d->id.idiag_dport != htons(dst.port)) {
          return base::Fail("peer lookup: no connection from " + std::string(client));
        }
        return PeerSocket{d->idiag_uid, d->idiag_inode};
      }
      if (h->nlmsg_type == NLMSG_DONE) return base::Fail("peer lookup: no connection from " + std::string(client));
    }
  }
}

}  // namespace

std::string CurrentUser() { return std::to_string(::geteuid()); }

base::Result<std::string> LoopbackPeerUser(std::string_view client, std::string_view server) {
  auto peer = LookupPeer(client, server);
  if (!peer) return base::Fail(peer.error());
  return std::to_string(peer->uid);
}

// The socket inodes of one process, as last read from /proc/<pid>/fd. Reading
// that folder costs a read of every descriptor, so one reading serves every
// connection made before it; a connection not in it asks for a new one, at
// most kScansPerSecond times a second: beyond that (a flood) a connection is
// not believed to be the process's, which is the safe answer.
struct SocketsOf {
  std::mutex mu;
  int pid = 0;
  std::unordered_set<std::uint64_t> inodes;
  std::chrono::steady_clock::time_point window{};
  int scans = 0;
};

constexpr int kScansPerSecond = 20;

bool ScanSockets(int pid, std::unordered_set<std::uint64_t>& out) {
  out.clear();
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 9) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    std::uint64_t inode = 0;
    for (char c : link.substr(8, link.size() - 9)) inode = inode * 10 + static_cast<std::uint64_t>(c - '0');
    out.insert(inode);
  }
  ::closedir(d);
  return true;
}

bool LoopbackPeerIsProcess(std::string_view client, std::string_view server, int pid) {
  if (pid <= 0) return false;
  auto peer = LookupPeer(client, server);
  if (!peer || peer->inode == 0) return false;
  static SocketsOf cache;
  std::lock_guard lock(cache.mu);
  if (cache.pid != pid) {
    cache.pid = pid;
    cache.inodes.clear();
  }
  if (cache.inodes.contains(peer->inode)) return true;
  auto now = std::chrono::steady_clock::now();
  if (now - cache.window >= std::chrono::seconds(1)) {
    cache.window = now;
    cache.scans = 0;
  }
  if (cache.scans >= kScansPerSecond) return false;
  ++cache.scans;
  if (!ScanSockets(pid, cache.inodes)) return false;
  return cache.inodes.contains(peer->inode);
}

}  // namespace platform
