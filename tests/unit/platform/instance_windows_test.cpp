// The single-instance control's needs on Windows: the start-up lock file, the
// listeners of a port from the system's TCP tables (and those tables taken
// apart within their bounds), and processes described and ended through a
// handle held on them.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/instance.h"
#include "platform/win32/tcptable.h"
#include "platform/win32/user.h"
#include "unit/platform/windows_scratch.h"

namespace {

using windows_test::Narrow;
using windows_test::Scratch;
using windows_test::UnderWine;
using windows_test::Widen;

// ---- lock file ---------------------------------------------------------------

std::unique_ptr<platform::LockFile> OpenLock(const std::string& path) {
  // Returns null after recording the failure. EXPECT is used because ASSERT cannot stand in a
  // function that returns a value, so callers assert on the pointer themselves.
  auto f = platform::LockFile::Open(path);
  EXPECT_TRUE(f.has_value()) << path << ": " << (f ? "" : f.error().Text());
  return f ? std::move(*f) : nullptr;
}

// True when the lock was taken and false when another holder has it. An error is recorded as a
// test failure and also reads as false.
bool Locked(platform::LockFile& f) {
  auto r = f.TryLock();
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(false);
}

TEST(InstanceLockWindowsTest, EveryOpenIsAHolderOfItsOwn) {
  Scratch dir;
  const std::string path = dir / "desktop.lock";
  // Both are open before either is locked: opening the file is never what is refused, taking the
  // lock is.
  auto a = OpenLock(path), b = OpenLock(path);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(Locked(*a));
  EXPECT_FALSE(Locked(*b));  // the same process, another open: a rival
  a->Unlock();
  EXPECT_TRUE(Locked(*b));
  EXPECT_FALSE(Locked(*a));
  b->Unlock();
  // The lock has gone from a to b and back, so a file that was unlocked can be locked again
  // without opening it anew.
  EXPECT_TRUE(Locked(*a));
}

TEST(InstanceLockWindowsTest, ClosingTheFileDropsTheLock) {
  Scratch dir;
  const std::string path = dir / "desktop.lock";
  auto a = OpenLock(path), b = OpenLock(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Locked(*a));
  // Destroyed without Unlock. b was opened earlier and gets the lock through the file it already
  // holds.
  a.reset();
  EXPECT_TRUE(Locked(*b));
}

TEST(InstanceLockWindowsTest, TheFileIsMadeWhenMissingAndItsContentLeftAlone) {
  Scratch dir;
  const std::string fresh = dir / "新.lock";
  auto a = OpenLock(fresh);
  ASSERT_TRUE(a);
  EXPECT_TRUE(Locked(*a));
  // On failure GetFileAttributesW returns a value with all bits set, the folder bit among them, so
  // this one check rejects both a missing file and a folder.
  EXPECT_EQ(::GetFileAttributesW(Widen(fresh).c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);

  const std::string old = dir / "old.lock";
  {
    // Share mode 0 keeps everyone else out, so the handle has to be closed before OpenLock tries
    // the same file.
    HANDLE h = ::CreateFileW(Widen(old).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(h, "1234", 4, &n, nullptr));
    ::CloseHandle(h);
  }
  auto b = OpenLock(old);
  ASSERT_TRUE(b);
  EXPECT_TRUE(Locked(*b));
  // Others may read and write it while it is held.
  EXPECT_EQ(windows_test::Slurp(old), "1234");
}

TEST(InstanceLockWindowsTest, AFileThatCannotBeOpenedIsAnError) {
  Scratch dir;
  const std::string missing = platform::Join(dir / "no such folder", "desktop.lock");
  auto r = platform::LockFile::Open(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("open " + missing + ": ")) << r.error().Text();
  // The folder itself is no file to lock.
  EXPECT_FALSE(platform::LockFile::Open(dir.str()).has_value());
}

// ---- TCP tables ----------------------------------------------------------------

// Tables built from the system's own row structures, so the offsets the
// parser reads are checked against them.
std::vector<unsigned char> Table4(const std::vector<MIB_TCPROW_OWNER_PID>& rows, DWORD count, size_t spare = 0) {
  // A 4-byte count, the rows without gaps, then spare bytes. The count is passed on its own so
  // that a table can claim more rows than it has. The filler 0xEE makes bytes past the rows differ
  // from zeroed memory.
  std::vector<unsigned char> out(4 + rows.size() * sizeof(MIB_TCPROW_OWNER_PID) + spare, 0xEE);
  std::memcpy(out.data(), &count, 4);
  // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
  // bytes.
  if (!rows.empty()) std::memcpy(out.data() + 4, rows.data(), rows.size() * sizeof(MIB_TCPROW_OWNER_PID));
  return out;
}

std::vector<unsigned char> Table6(const std::vector<MIB_TCP6ROW_OWNER_PID>& rows, DWORD count, size_t spare = 0) {
  // The same layout with larger rows: 56 bytes each, against 24 for IPv4.
  std::vector<unsigned char> out(4 + rows.size() * sizeof(MIB_TCP6ROW_OWNER_PID) + spare, 0xEE);
  std::memcpy(out.data(), &count, 4);
  if (!rows.empty()) std::memcpy(out.data() + 4, rows.data(), rows.size() * sizeof(MIB_TCP6ROW_OWNER_PID));
  return out;
}

// Fills one IPv4 row in the form the system uses, with addresses and ports in network byte order.
// Port 443 is 0x01BB and goes in as 0xABCDBB01, so a parser that takes the whole field or forgets
// to swap the bytes gets another number.
MIB_TCPROW_OWNER_PID Row4(const char* local, u_short localPort, const char* remote, u_short remotePort, DWORD pid) {
  MIB_TCPROW_OWNER_PID r{};
  r.dwState = MIB_TCP_STATE_LISTEN;
  ::inet_pton(AF_INET, local, &r.dwLocalAddr);
  ::inet_pton(AF_INET, remote, &r.dwRemoteAddr);
  // Only the low two bytes carry the port; the rest is left as noise.
  r.dwLocalPort = 0xABCD0000u | ::htons(localPort);
  r.dwRemotePort = 0x12340000u | ::htons(remotePort);
  r.dwOwningPid = pid;
  return r;
}

MIB_TCP6ROW_OWNER_PID Row6(const char* local, u_short localPort, const char* remote, u_short remotePort, DWORD pid) {
  MIB_TCP6ROW_OWNER_PID r{};
  ::inet_pton(AF_INET6, local, r.ucLocalAddr);
  ::inet_pton(AF_INET6, remote, r.ucRemoteAddr);
  // The scope ids lie between an address and its port. Their patterns show up in the result if the
  // parser is off by one field.
  r.dwLocalScopeId = 0x55555555;
  r.dwRemoteScopeId = 0x66666666;
  r.dwLocalPort = 0xABCD0000u | ::htons(localPort);
  r.dwRemotePort = 0x12340000u | ::htons(remotePort);
  // Established here and listening in Row4, yet the parsed tables below contain both kinds: rows
  // are not filtered by state at this level.
  r.dwState = MIB_TCP_STATE_ESTAB;
  r.dwOwningPid = pid;
  return r;
}

// The array has room for IPv6; for IPv4 inet_ntop reads the first four bytes. The buffer is large
// enough for the text of either family.
std::string Text(const std::array<unsigned char, 16>& a, ULONG family) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(static_cast<int>(family), a.data(), buf, sizeof buf);
  return buf;
}

TEST(InstanceTcpTableWindowsTest, RowsAreReadAtTheSystemsOffsets) {
  using platform::win32::ParseTcpTable;
  {
    // The second row checks the step from row to row. Its process id has four different bytes, so
    // a wrong byte order would show, and port 50000 would turn negative in a signed 16-bit number.
    auto rows = ParseTcpTable(
        Table4({Row4("127.0.0.1", 18926, "0.0.0.0", 0, 4242), Row4("10.1.2.3", 443, "10.9.8.7", 50000, 0x01020304)}, 2),
        AF_INET);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    ASSERT_EQ(rows->size(), 2u);
    const auto& a = (*rows)[0];
    const auto& b = (*rows)[1];
    EXPECT_EQ(Text(a.localAddr, AF_INET), "127.0.0.1");
    EXPECT_EQ(a.localPort, 18926);
    EXPECT_EQ(a.pid, 4242u);
    EXPECT_EQ(Text(b.localAddr, AF_INET), "10.1.2.3");
    EXPECT_EQ(b.localPort, 443);
    EXPECT_EQ(Text(b.remoteAddr, AF_INET), "10.9.8.7");
    EXPECT_EQ(b.remotePort, 50000);
    EXPECT_EQ(b.pid, 0x01020304u);
  }
  {
    // Port 65535 is the largest there is, and 0xFFFFFFF0 does not fit a signed 32-bit number, so
    // the id has to stay unsigned.
    auto rows = ParseTcpTable(Table6({Row6("::1", 8926, "::", 0, 7), Row6("fe80::1", 65535, "2001:db8::5", 1, 0xFFFFFFF0)}, 2),
                              AF_INET6);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    ASSERT_EQ(rows->size(), 2u);
    const auto& a = (*rows)[0];
    const auto& b = (*rows)[1];
    EXPECT_EQ(Text(a.localAddr, AF_INET6), "::1");
    EXPECT_EQ(a.localPort, 8926);
    EXPECT_EQ(a.pid, 7u);
    EXPECT_EQ(Text(b.localAddr, AF_INET6), "fe80::1");
    EXPECT_EQ(b.localPort, 65535);
    EXPECT_EQ(Text(b.remoteAddr, AF_INET6), "2001:db8::5");
    EXPECT_EQ(b.remotePort, 1);
    EXPECT_EQ(b.pid, 0xFFFFFFF0u);
  }
}

TEST(InstanceTcpTableWindowsTest, TablesOutsideTheirBoundsAreRefused) {
  // Two kinds of refusal: invalid when the buffer itself is too short for a count or over the
  // limit, incomplete when the count promises more rows than there are bytes.
  const std::string invalid(platform::kInvalidTCPTable), incomplete(platform::kIncompleteTCPTable);
  const auto one4 = Row4("127.0.0.1", 1, "0.0.0.0", 0, 1);
  const auto one6 = Row6("::1", 1, "::", 0, 1);
  // Filled with zeros, so the count reads as 0 and size alone separates the accepted table from
  // the refused one.
  std::vector<unsigned char> atLimit(platform::win32::kTcpTableLimit, 0);
  std::vector<unsigned char> overLimit(platform::win32::kTcpTableLimit + 1, 0);
  // The wrapping counts matter because of the row sizes: 178956971 rows of 24 bytes are 2^32 + 8.
  // In 32 bits that is 8, less than the 24 bytes present, and the table would pass as complete.
  // Two IPv4 rows read as IPv6 offer 48 bytes where 112 are needed.
  const struct {
    const char* what;
    std::vector<unsigned char> table;
    ULONG family;
    std::string error;  // empty: accepted
    size_t rows;
  } cases[] = {
      {"no bytes", {}, AF_INET, invalid, 0},
      {"a short count", {0, 0, 0}, AF_INET6, invalid, 0},
      {"no rows", Table4({}, 0), AF_INET, "", 0},
      {"spare bytes after the rows", Table4({one4}, 1, 23), AF_INET, "", 1},
      {"one row short of the count", Table4({one4}, 2), AF_INET, incomplete, 0},
      {"exactly the rows counted", Table4({one4}, 1), AF_INET, "", 1},
      {"the last byte missing", [&] {
         // 28 bytes become 27, which leaves 23 for a row of 24.
         auto t = Table4({one4}, 1);
         t.pop_back();
         return t;
       }(), AF_INET, incomplete, 0},
      {"IPv4-sized rows read as IPv6", Table4({one4, one4}, 2), AF_INET6, incomplete, 0},
      {"IPv6 rows", Table6({one6, one6}, 2), AF_INET6, "", 2},
      {"an IPv6 row cut short", [&] {
         auto t = Table6({one6}, 1);
         // Cuts off the last field, the process id: 52 of the 56 bytes of the row remain.
         t.resize(t.size() - 4);
         return t;
       }(), AF_INET6, incomplete, 0},
      {"the largest count", Table4({one4}, 0xFFFFFFFF), AF_INET, incomplete, 0},
      // Counts whose byte size, in 32 bits, wraps round to 8 and 24 bytes.
      {"a count that wraps round", Table4({one4}, 178956971), AF_INET, incomplete, 0},
      {"a count that wraps round, IPv6", Table6({one6}, 76695845), AF_INET6, incomplete, 0},
      {"as large as allowed", atLimit, AF_INET, "", 0},
      {"larger than allowed", overLimit, AF_INET, invalid, 0},
  };
  for (const auto& c : cases) {
    auto rows = platform::win32::ParseTcpTable(c.table, c.family);
    if (c.error.empty()) {
      ASSERT_TRUE(rows.has_value()) << c.what << ": " << rows.error().Text();
      EXPECT_EQ(rows->size(), c.rows) << c.what;
    } else {
      ASSERT_FALSE(rows.has_value()) << c.what;
      EXPECT_EQ(rows.error().Text(), c.error) << c.what;
    }
  }
}

// ---- listeners -----------------------------------------------------------------

struct Winsock {
  // Winsock must be started before the first socket is made. Declared first in the test, this
  // object is destroyed last, after the sockets are closed.
  Winsock() {
    WSADATA d;
    ok = ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }
  ~Winsock() { ::WSACleanup(); }
  bool ok;
};

class Socket {
 public:
  // A socket that could not be made stays INVALID_SOCKET; Bind then fails and returns 0, which the
  // test asserts on.
  explicit Socket(int family) : s_(::socket(family, SOCK_STREAM, IPPROTO_TCP)), family_(family) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  // Binds to loopback at port (0: any free one) and returns the port, 0 on failure.
  u_short Bind(u_short port) {
    // Large enough and suitably aligned for the address of either family.
    sockaddr_storage a{};
    int len;
    if (family_ == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
      v4->sin_port = ::htons(port);
      len = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      v6->sin6_port = ::htons(port);
      len = sizeof(sockaddr_in6);
    }
    if (::bind(s_, reinterpret_cast<sockaddr*>(&a), len) != 0) return 0;
    // With port 0 the system picks the port at bind, so the real number has to be read back; it
    // overwrites the address in a.
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ::ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
  // Has to follow Bind, as Windows refuses to listen on a socket without an address.
  bool Listen() { return ::listen(s_, 1) == 0; }

 private:
  SOCKET s_;
  int family_;
};

TEST(InstanceListenerWindowsTest, ListenersOfAPortAreFoundOnBothFamiliesOnce) {
  Winsock ws;
  ASSERT_TRUE(ws.ok);
  // One port listened on over IPv4 and IPv6, one over IPv6 alone, and one
  // bound without listening: only the first two are listeners' ports.
  Socket v4(AF_INET), v6(AF_INET6), v6only(AF_INET6), idle(AF_INET);
  const u_short port = v4.Bind(0);
  ASSERT_NE(port, 0);
  // IPv4 and IPv6 loopback are different addresses, so one port number can be bound on both.
  // Another program may still hold it on the IPv6 side, hence the message.
  ASSERT_EQ(v6.Bind(port), port) << "IPv6 loopback port " << port << " is taken";
  const u_short port6 = v6only.Bind(0);
  ASSERT_NE(port6, 0);
  ASSERT_TRUE(v4.Listen() && v6.Listen() && v6only.Listen());
  const u_short idlePort = idle.Bind(0);
  ASSERT_NE(idlePort, 0);

  // Wine lists the listeners but names no owning process for them.
  const int owner = UnderWine() ? 0 : platform::CurrentPID();
  for (u_short p : {port, port6}) {
    auto pids = platform::TCPListenerPIDs(p);
    ASSERT_TRUE(pids.has_value()) << pids.error().Text();
    // A list of exactly one: the first port has two listening sockets of the same process, and the
    // process must not be named twice.
    EXPECT_EQ(*pids, std::vector<int>{owner}) << "port " << p;
  }

  // The idle socket stays bound during the query, which keeps the port from being given to some
  // other program that might listen on it.
  auto none = platform::TCPListenerPIDs(idlePort);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty()) << none->size() << " listeners on a port bound without listening";
}

// ---- processes -----------------------------------------------------------------

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// Windows paths are compared without regard to case, as the same file may be reported with
// different capitals.
bool SamePath(const std::string& a, const std::wstring& b) { return Lower(Widen(a)) == Lower(b); }

// The call returns the length without the closing NUL, and the string is built from that length.
// The full path avoids a search for the program.
std::wstring SystemProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir, n) + L"\\" + name;
}

// A child held by the test, ended with the test whatever happens.
class Child {
 public:
  // Suspended: alive and unchanging until ended, with no timing to it.
  static Child Suspended() { return Child(L"\"" + SystemProgram(L"cmd.exe") + L"\"", CREATE_SUSPENDED); }
  // Runs cmd.exe with the text and waits until it has exited.
  static Child Exited(const std::wstring& args) {
    // The path is quoted because it may contain spaces; the text after it goes to cmd.exe
    // unchanged.
    Child c(L"\"" + SystemProgram(L"cmd.exe") + L"\" " + args, CREATE_NO_WINDOW);
    // The wait leaves the handle open. While it is held, the id stays with the ended child and
    // cannot pass to a new process.
    if (c.pi_.hProcess) ::WaitForSingleObject(c.pi_.hProcess, INFINITE);
    return c;
  }
  // Empties the source, so that a single object ends the process and closes its handles.
  Child(Child&& o) noexcept : pi_(o.pi_) { o.pi_ = {}; }
  // A suspended child would never end by itself, so it is ended before the handles go. For one
  // that has already exited the call merely fails, and the handles are closed all the same.
  ~Child() {
    if (!pi_.hProcess) return;
    ::TerminateProcess(pi_.hProcess, 1);
    ::CloseHandle(pi_.hProcess);
    ::CloseHandle(pi_.hThread);
  }
  bool ok() const { return pi_.hProcess != nullptr; }
  int pid() const { return static_cast<int>(pi_.dwProcessId); }
  HANDLE handle() const { return pi_.hProcess; }
  // Lets go of the child, ending it first.
  void Release() {
    ::TerminateProcess(pi_.hProcess, 1);
    ::WaitForSingleObject(pi_.hProcess, INFINITE);
    ::CloseHandle(pi_.hProcess);
    ::CloseHandle(pi_.hThread);
    // Makes the destructor return at once; otherwise it would use handles that are already closed.
    // pid() is 0 from here on.
    pi_ = {};
  }

 private:
  // The command line is taken by value because CreateProcessW may write into the buffer it is
  // given. On failure pi_ is left empty and ok() is false.
  Child(std::wstring commandLine, DWORD flags) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi_)) {
      ADD_FAILURE() << "CreateProcess " << Narrow(commandLine) << ": error " << ::GetLastError();
      pi_ = {};
    }
  }
  PROCESS_INFORMATION pi_{};
};

// The start time as one decimal number in units of 100 nanoseconds, the form the tests expect in
// the started field. The failure text can never equal such a number.
std::string CreationTime(HANDLE h) {
  FILETIME c{}, e{}, k{}, u{};
  if (!::GetProcessTimes(h, &c, &e, &k, &u)) return "GetProcessTimes failed";
  ULARGE_INTEGER v;
  v.LowPart = c.dwLowDateTime;
  v.HighPart = c.dwHighDateTime;
  return std::to_string(v.QuadPart);
}

TEST(InstanceProcessWindowsTest, TheRunningProgramDescribesItself) {
  auto self = platform::DescribeSelf();
  ASSERT_TRUE(self.has_value()) << self.error().Text();
  EXPECT_EQ(self->pid, static_cast<int>(::GetCurrentProcessId()));
  EXPECT_EQ(platform::CurrentPID(), self->pid);
  // The fallback "?" is no user id, so a failed lookup here shows up as a mismatch.
  EXPECT_EQ(self->owner, platform::win32::ProcessUserSid(::GetCurrentProcess()).value_or("?"));
  EXPECT_TRUE(self->owner.starts_with("S-1-")) << self->owner;
  EXPECT_EQ(self->started, CreationTime(::GetCurrentProcess()));
  // Room for the longest path Windows allows; MAX_PATH could cut the name short and make the
  // comparison fail.
  wchar_t exe[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, exe, 32768);
  EXPECT_TRUE(SamePath(self->executable, std::wstring(exe, n))) << self->executable;
}

TEST(InstanceProcessWindowsTest, AChildIsDescribedEndedAndThenKnownAsEnded) {
  // The test's own description is the yardstick: the child must have the same owner but another
  // start time.
  auto self = platform::DescribeSelf();
  ASSERT_TRUE(self.has_value()) << self.error().Text();
  Child child = Child::Suspended();
  ASSERT_TRUE(child.ok());

  auto h = platform::ProcessHandle::Open(child.pid());
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ((*h)->Pid(), child.pid());
  auto info = (*h)->Describe();
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->pid, child.pid());
  EXPECT_EQ(info->owner, self->owner);
  EXPECT_EQ(info->started, CreationTime(child.handle()));
  EXPECT_NE(info->started, self->started);
  EXPECT_TRUE(SamePath(info->executable, SystemProgram(L"cmd.exe"))) << info->executable;

  // Asking by id must give the same answer as the held handle.
  auto again = platform::DescribeProcess(child.pid());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->started, info->started);
  EXPECT_EQ(again->executable, info->executable);

  ASSERT_TRUE((*h)->Terminate().has_value());
  // Waits on the test's own handle. Ending a process may still be under way when the call returns,
  // and the checks below need it to be over.
  ASSERT_EQ(::WaitForSingleObject(child.handle(), INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(child.handle(), &code));
  EXPECT_EQ(code, 1u) << "ended from outside, which is no clean exit";

  // The held handle still leads to the ended process, so the end has to be noticed and reported;
  // old details must not be returned as if it still ran.
  auto described = (*h)->Describe();
  ASSERT_FALSE(described.has_value());
  EXPECT_TRUE(described.error().Is(platform::kProcessEnded)) << described.error().Text();
  auto terminated = (*h)->Terminate();
  ASSERT_FALSE(terminated.has_value());
  EXPECT_TRUE(terminated.error().Is(platform::kProcessEnded)) << terminated.error().Text();
  // Reached by id while the process object is still held open elsewhere.
  auto byId = platform::DescribeProcess(child.pid());
  ASSERT_FALSE(byId.has_value());
  EXPECT_TRUE(byId.error().Is(platform::kProcessEnded)) << byId.error().Text();
}

TEST(InstanceProcessWindowsTest, AnExitedProcessHasEndedWhateverItsExitCode) {
  // 259 is the code Windows reports for a process that still runs.
  for (const wchar_t* args : {L"/c exit 0", L"/c exit 259"}) {
    // A check of the exit code alone would take the second child for a running one. The child
    // object also keeps its handle, so the id asked about is still that of the ended process.
    Child child = Child::Exited(args);
    ASSERT_TRUE(child.ok());
    auto info = platform::DescribeProcess(child.pid());
    ASSERT_FALSE(info.has_value()) << Narrow(args) << ": " << info->executable;
    EXPECT_TRUE(info.error().Is(platform::kProcessEnded)) << Narrow(args) << ": " << info.error().Text();
    EXPECT_EQ(info.error().Text(), "process " + std::to_string(child.pid()) + " has ended");
  }
}

TEST(InstanceProcessWindowsTest, AProcessIdNoProcessHasIsEnded) {
  // Process ids are multiples of four and never come near this one.
  auto h = platform::ProcessHandle::Open(0x7FFFFFFC);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().Is(platform::kProcessEnded)) << h.error().Text();

  // Once nothing holds an ended child any more, its id leads nowhere, or to a
  // process started since: never to the child.
  Child child = Child::Suspended();
  ASSERT_TRUE(child.ok());
  // Both values are read before Release, which clears the id and the handle.
  const int pid = child.pid();
  const std::string started = CreationTime(child.handle());
  child.Release();
  auto info = platform::DescribeProcess(pid);
  if (info.has_value()) {
    // Ids are given out again, start times tell the processes apart: the two together identify one
    // process.
    EXPECT_NE(info->started, started);
  } else {
    EXPECT_TRUE(info.error().Is(platform::kProcessEnded)) << info.error().Text();
  }

  // A number that cannot be a process id is the caller's mistake and gets its own error. Reported
  // as kProcessEnded, it would look like a process that had finished.
  for (int bad : {0, -4}) {
    auto r = platform::ProcessHandle::Open(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_FALSE(r.error().Is(platform::kProcessEnded)) << bad;
    EXPECT_EQ(r.error().Text(), "invalid process id " + std::to_string(bad));
  }
}

}  // namespace
