// The Windows side of the shared fixtures.
#include "support/testsupport.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "platform/process.h"

namespace testsupport {

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::optional<unsigned> PosixMode(const std::string&) { return std::nullopt; }

std::string NativePath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string NativeLines(const std::string& text) {
  std::string out;
  for (char c : text) {
    // "a\nb" becomes "a\r\nb"; a "\r" already in front of the newline is kept, giving "\r\r\n".
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& input, std::chrono::seconds limit) {
  RunResult res;
  platform::ChildSpec launch;
  launch.path = program;
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  std::vector<std::string> block;
  for (const auto& [k, v] : env) block.push_back(k + "=" + v);
  launch.env = block;
  launch.stdinPipe = true;
  auto started = platform::ChildProcess::Start(launch);
  if (!started) {
    res.err = "spawn failed: " + started.error().Text();
    return res;
  }
  platform::ChildProcess& child = **started;
  // Output is drained on its own thread while input is being written, so a child that fills its
  // output pipe does not stall both sides. Only this thread appends to res.out and res.err until
  // it is joined.
  std::thread pump([&] {
    child.PumpOutput({
        .wants = [](int) { return true; },
        .data = [&](int stream, std::string_view d) { (stream == 1 ? res.out : res.err).append(d); },
        .dropped = [](int, size_t) {},
    });
  });
  // The hard limit: the whole tree is ended once it passes.
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false, killed = false;
  std::thread watchdog([&] {
    std::unique_lock l(mu);
    // The wait returns false only if the limit passes with exited still unset, so a spurious
    // wake-up cannot end the child early.
    if (!cv.wait_for(l, limit, [&] { return exited; })) {
      killed = true;
      child.KillTree();
    }
  });
  if (!input.empty()) (void)child.WriteStdin(input, base::Context(), limit);
  child.CloseStdin();
  auto status = child.WaitExit();
  {
    std::lock_guard l(mu);
    exited = true;
  }
  cv.notify_all();
  // Once the watchdog is joined, killed can be read without the lock.
  watchdog.join();
  child.KillTree();  // whatever it left behind holding the pipes
  pump.join();
  child.Reap();
  // A run ended by the limit keeps the default -1, whatever status the killed child left.
  if (status && !killed) res.exitCode = status->code;
  return res;
}

}  // namespace testsupport
