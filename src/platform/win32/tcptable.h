#pragma once
// The system's tables of TCP endpoints with their owning processes
// (GetExtendedTcpTable), read within fixed bounds and taken apart byte by byte
// rather than through the table structures, so that a short or overstated
// table is an error instead of a read past the end.
#include <winsock2.h>
#include <windows.h>

#include <iphlpapi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace platform::win32 {

// Largest table accepted, in bytes.
inline constexpr std::size_t kTcpTableLimit = 32u << 20;
// Bytes of one row: MIB_TCPROW_OWNER_PID and MIB_TCP6ROW_OWNER_PID.
inline constexpr std::size_t kTcpRowSize4 = 24;
inline constexpr std::size_t kTcpRowSize6 = 56;

struct TcpRow {
  // IPv4 addresses fill the first 4 bytes, in network order.
  std::array<unsigned char, 16> localAddr{};
  std::uint16_t localPort = 0;
  std::array<unsigned char, 16> remoteAddr{};
  std::uint16_t remotePort = 0;
  std::uint32_t pid = 0;
};

// The rows of a table as the system lays it out for family (AF_INET or
// AF_INET6): a 32-bit row count, then the rows. Fails with kInvalidTCPTable
// when the table is too short to hold the count or longer than kTcpTableLimit,
// and with kIncompleteTCPTable when the count claims more rows than it holds.
base::Result<std::vector<TcpRow>> ParseTcpTable(std::span<const unsigned char> table, ULONG family);

// Asks the system for one table and parses it.
base::Result<std::vector<TcpRow>> ReadTcpTable(ULONG family, TCP_TABLE_CLASS tableClass);

}  // namespace platform::win32
