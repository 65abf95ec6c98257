/*
 * Fetches the system's TCP endpoint table and turns it into rows. ReadTcpTable asks for the size,
 * fills a buffer, tries again while the table outgrows it, and hands the bytes to ParseTcpTable,
 * which checks the row count against the bytes present before it reads a row. Offsets per family
 * let one loop serve IPv4 and IPv6.
 */
#include "platform/win32/tcptable.h"

#include <algorithm>
#include <string>

#include "platform/instance.h"
#include "platform/win32/syserror.h"

namespace platform::win32 {

namespace {

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A port field holds the port in network order in its first two bytes.
std::uint16_t Port(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Offsets within a row.
struct Layout {
  std::size_t size, localAddr, addrLen, localPort, remoteAddr, remotePort, pid;
};
// The gaps are fields passed over: an IPv4 row opens with 4 bytes of state, an IPv6 row has a
// 4-byte scope id after each address.
constexpr Layout kLayout4{kTcpRowSize4, 4, 4, 8, 12, 16, 20};
constexpr Layout kLayout6{kTcpRowSize6, 0, 16, 20, 24, 44, 52};

// The table grows between the call that sizes it and the one that fills it
// while sockets come and go; this many tries, then it is an error.
constexpr int kFillAttempts = 4;

}  // namespace

base::Result<std::vector<TcpRow>> ParseTcpTable(std::span<const unsigned char> table, ULONG family) {
  if (family != AF_INET && family != AF_INET6) return base::Fail("TCP table: unknown address family " + std::to_string(family));
  if (table.size() < 4 || table.size() > kTcpTableLimit) return base::Fail(std::string(kInvalidTCPTable));
  const Layout& l = family == AF_INET ? kLayout4 : kLayout6;
  // Held in 64 bits so that the product below cannot wrap: a count of 0xFFFFFFFF is refused
  // instead of shrinking to a size that seems to fit.
  const std::uint64_t count = Le32(table.data());
  if (count * l.size > table.size() - 4) return base::Fail(std::string(kIncompleteTCPTable));
  std::vector<TcpRow> rows(static_cast<std::size_t>(count));
  const unsigned char* p = table.data() + 4;
  for (TcpRow& row : rows) {
    std::copy_n(p + l.localAddr, l.addrLen, row.localAddr.begin());
    row.localPort = Port(p + l.localPort);
    std::copy_n(p + l.remoteAddr, l.addrLen, row.remoteAddr.begin());
    row.remotePort = Port(p + l.remotePort);
    row.pid = Le32(p + l.pid);
    p += l.size;
  }
  return rows;
}

base::Result<std::vector<TcpRow>> ReadTcpTable(ULONG family, TCP_TABLE_CLASS tableClass) {
  DWORD size = 0;
  DWORD r = ::GetExtendedTcpTable(nullptr, &size, FALSE, family, tableClass, 0);
  if (r != NO_ERROR && r != ERROR_INSUFFICIENT_BUFFER) return base::Fail(SysError("GetExtendedTcpTable", "", r));
  std::vector<unsigned char> buf;
  for (int attempt = 1;; ++attempt) {
    // Checked on each pass, since a fill that fails for lack of room puts a new size here.
    if (size < 4 || size > kTcpTableLimit) return base::Fail(std::string(kInvalidTCPTable));
    buf.assign(size, 0);
    r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, tableClass, 0);
    if (r == NO_ERROR) break;
    if (r != ERROR_INSUFFICIENT_BUFFER || attempt == kFillAttempts) {
      return base::Fail(SysError("GetExtendedTcpTable", "", r));
    }
  }
  return ParseTcpTable(buf, family);
}

}  // namespace platform::win32
