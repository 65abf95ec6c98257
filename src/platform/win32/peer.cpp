/*
 * Finds which process, and which user, holds the client end of a local TCP connection, given both
 * ends as text. Each lookup parses the two addresses and searches the system's connection table
 * for a process id. One then returns that process's user SID, or an error for the step that
 * failed; the other compares the id with an expected one and answers false on failure.
 */
#include "platform/peer.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>

#include <algorithm>
#include <optional>

#include "platform/endpoint.h"
#include "platform/win32/handle.h"
#include "platform/win32/syserror.h"
#include "platform/win32/tcptable.h"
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

// The owner of the connection from client to server, from the system's table
// of TCP connections with their owning processes.
std::optional<DWORD> OwnerOf(const Endpoint& client, const Endpoint& server) {
  if (client.v6 != server.v6) return std::nullopt;
  auto rows = win32::ReadTcpTable(client.v6 ? AF_INET6 : AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS);
  if (!rows) return std::nullopt;
  const auto* c = client.v6 ? client.a6.s6_addr : reinterpret_cast<const unsigned char*>(&client.a4);
  const auto* s = server.v6 ? server.a6.s6_addr : reinterpret_cast<const unsigned char*>(&server.a4);
  const std::size_t len = client.v6 ? 16 : 4;
  for (const auto& row : *rows) {
    // A loopback connection has a row for each end. With client port 53122 and server port 80,
    // only the row with local 53122 and remote 80 is the client's; the mirrored row names the
    // server's process.
    if (row.localPort == client.port && row.remotePort == server.port && std::equal(c, c + len, row.localAddr.begin()) &&
        std::equal(s, s + len, row.remoteAddr.begin())) {
      return row.pid;
    }
  }
  return std::nullopt;
}

}  // namespace

// A failed lookup gives an empty string, and its error is dropped.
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

bool LoopbackPeerIsProcess(std::string_view client, std::string_view server, int pid) {
  // Id 0 stands for a row without an owner, so it must not count as a match.
  if (pid <= 0) return false;
  auto c = ParseEndpoint(client), s = ParseEndpoint(server);
  if (!c || !s) return false;
  auto owner = OwnerOf(*c, *s);
  return owner && *owner == static_cast<DWORD>(pid);
}

}  // namespace platform
