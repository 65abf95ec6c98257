#pragma once
// Pieces shared by the two halves of the tunnel manager (cloudflared and the
// cpolar/NATAPP providers).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "process/buffer.h"
#include "process/process.h"
#include "tunnel/manager.h"

namespace tunnel {

// A client's output is read line by line as a line scanner does: lines up to
// 64 KiB; a longer line ends the reading of that stream.
inline std::shared_ptr<process::LineSink> ClientLines(std::function<void(std::string_view)> onLine) {
  return std::make_shared<process::LineSink>(std::move(onLine), 65536, process::LineSink::Overlong::kStop);
}

// A pending restart; cancelling it wakes its task, which then does nothing.
struct RestartTimer {
  void Cancel();
  // True when the time passed without a cancel.
  bool WaitFor(std::chrono::milliseconds d);

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
};

// One client process with what belongs to it alone.
struct Manager::Process {
  ~Process();
  void MarkDone();
  void WaitDone();

  std::unique_ptr<process::Cmd> cmd;
  std::uint64_t generation = 0;
  std::shared_ptr<process::LineSink> stdoutSink, stderrSink;
  // cpolar and NATAPP only.
  std::string provider, tempDir, localHostPort, localPort;
  bool authenticated = false;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace tunnel
