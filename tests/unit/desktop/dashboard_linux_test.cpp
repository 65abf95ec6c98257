// Control-panel cases that need Linux: a shell script standing in for the
// folder dialog, and a connection made as another user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/testsupport.h"
#include "unit/desktop/dashboard_fixture.h"

namespace {

using desktoptest::DashboardTest;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST_F(DashboardTest, FolderPickerRoute) {
  TempDir bin;
  WriteFile(bin / "zenity", "#!/bin/sh\nexit 1\n");
  ::chmod((bin / "zenity").c_str(), 0755);
  // The script's directory comes first, so the lookup on PATH meets it before any installed
  // zenity.
  ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  ScopedEnv display("DISPLAY", ":0");
  // zenity's "cancelled" is exit status 1 without output.
  auto r = API("POST", "/api/fs/choose-folder");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true,\"path\":\"\",\"canceled\":true}\n");
}

// Another user of the machine may reach the port but must learn nothing.
TEST_F(DashboardTest, AnotherUserGetsForbiddenAndNoToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int target = std::stoi(port);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // The group must change first: once setuid has given up root, setgid would be refused. Each
    // failing step leaves with its own code from 2 to 5, so the raw status the parent prints names
    // the step; a failed connect, exit 3, shows as 768.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target) + "\r\nConnection: close\r\n\r\n";
    if (::write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) ::_exit(4);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(s, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(fds[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  // Read before waitpid, so that a long answer cannot fill the pipe and leave the child blocked in
  // write. The loop ends only when no process holds the write end any more: the parent closed its
  // copy above, and the child's goes with its exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nForbidden\n")) << answer;
  // The whole answer is searched, because the token also serves as the script nonce in the
  // Content-Security-Policy header.
  EXPECT_EQ(answer.find(token), std::string::npos) << "the page's token leaked in the headers";
}

}  // namespace
