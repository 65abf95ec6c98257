#pragma once
// Helpers of the process module's tests: a command through the system shell
// with its output in one buffer, and the few things that differ by platform.
#include <memory>
#include <string>

#include "base/context.h"
#include "process/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>

#include <fstream>
#endif

namespace processtest {

struct Launch {
  std::unique_ptr<process::Cmd> cmd;
  std::shared_ptr<process::Buffer> out = std::make_shared<process::Buffer>(1 << 20);
};

// Both output streams go to one buffer.
inline Launch Shell(const std::string& text, const base::Context& ctx = {}) {
  Launch r{process::Command(ctx, text)};
  r.cmd->Stdout = r.out;
  r.cmd->Stderr = r.out;
  return r;
}

#ifdef _WIN32
inline const std::string kNewline = "\r\n";
// A command that runs for about `seconds` and reads nothing.
inline std::string LongRunning(int seconds) { return "ping -n " + std::to_string(seconds) + " 127.0.0.1 >nul"; }
// How Wait reports a command whose tree was ended: Windows has no signals, and
// the module ends a lone process with exit code 1.
inline const std::string kEndedText = "exit status 1";

inline bool Alive(int pid) {
  if (pid <= 0) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}
#else
inline const std::string kNewline = "\n";
inline std::string LongRunning(int seconds) { return "sleep " + std::to_string(seconds); }
inline const std::string kEndedText = "signal: killed";

inline bool Alive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return false;
  // A zombie still answers kill(0); it is not running any more.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}
#endif

}  // namespace processtest
