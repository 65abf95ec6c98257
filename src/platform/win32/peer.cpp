#include "platform/peer.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>

#include <optional>
#include <vector>

#include "platform/endpoint.h"
#include "platform/win32/handle.h"
#include "platform/win32/syserror.h"
#include "platform/win32/user.h"

namespace platform {

namespace {

struct Endpoint {
  bool v6 = false;
  in_addr a4{};
  in6_addr a6{};
  uint16_t port = 0;
};

// "127.0.0.1:53122" or "[::1]:53122".
std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint e;
  std::string host;
  if (!SplitEndpoint(text, host, e.port)) return std::nullopt;
  if (::inet_pton(AF_INET, host.c_str(), &e.a4) == 1) return e;
  e.v6 = true;
  if (::inet_pton(AF_INET6, host.c_str(), &e.a6) == 1) return e;
  return std::nullopt;
}

// The table the system keeps of TCP connections with their owning processes.
std::optional<std::vector<unsigned char>> ReadTable(ULONG family) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER || size > (64u << 20)) return std::nullopt;
    buf.resize(size + 4096);  // connections come and go between the calls
  }
  return std::nullopt;
}

std::optional<DWORD> OwnerOf(const Endpoint& client, const Endpoint& server) {
  if (client.v6 != server.v6) return std::nullopt;
  if (!client.v6) {
    auto buf = ReadTable(AF_INET);
    if (!buf) return std::nullopt;
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf->data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& row = t->table[i];
      if (row.dwLocalAddr == client.a4.s_addr && ::ntohs(static_cast<u_short>(row.dwLocalPort)) == client.port &&
          row.dwRemoteAddr == server.a4.s_addr && ::ntohs(static_cast<u_short>(row.dwRemotePort)) == server.port) {
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  auto buf = ReadTable(AF_INET6);
  if (!buf) return std::nullopt;
  const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf->data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const auto& row = t->table[i];
    if (std::equal(std::begin(row.ucLocalAddr), std::end(row.ucLocalAddr), client.a6.s6_addr) &&
        ::ntohs(static_cast<u_short>(row.dwLocalPort)) == client.port &&
        std::equal(std::begin(row.ucRemoteAddr), std::end(row.ucRemoteAddr), server.a6.s6_addr) &&
        ::ntohs(static_cast<u_short>(row.dwRemotePort)) == server.port) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string CurrentUser() { return win32::ProcessUserSid(::GetCurrentProcess()).value_or(""); }

base::Result<std::string> LoopbackPeerUser(std::string_view client, std::string_view server) {
  auto c = ParseEndpoint(client), s = ParseEndpoint(server);
  if (!c || !s) return base::Fail("peer lookup: bad address " + std::string(client) + " -> " + std::string(server));
  auto pid = OwnerOf(*c, *s);
  if (!pid) return base::Fail("peer lookup: no connection from " + std::string(client));
  if (*pid == 0) return base::Fail("peer lookup: the system names no owner for " + std::string(client));
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process.valid()) return base::Fail(win32::SysError("OpenProcess", std::to_string(*pid), ::GetLastError()));
  return win32::ProcessUserSid(process.get());
}

}  // namespace platform
