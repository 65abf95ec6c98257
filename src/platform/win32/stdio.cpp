#include "platform/stdio.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/win32/syserror.h"

namespace platform {

namespace {

// A blocking read on a pipe cannot be waited for together with an event, so a
// thread of its own reads standard input and hands each chunk over; Read waits
// for a chunk or for Interrupt. The thread and its state outlive the reader if
// it is still blocked in ReadFile when the reader goes (the process is ending).
struct InputState {
  std::mutex mu;
  std::condition_variable cv;
  std::string chunk;  // read, not yet taken
  bool wanted = false;
  bool eof = false;
  bool interrupted = false;
  std::optional<base::Error> error;
};

class WinStdin final : public StdinReader {
 public:
  WinStdin() : state_(std::make_shared<InputState>()) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    std::thread([state = state_, in] {
      std::string buf(65536, '\0');
      for (;;) {
        {
          std::unique_lock l(state->mu);
          state->cv.wait(l, [&] { return state->wanted || state->interrupted; });
          if (state->interrupted) return;
        }
        DWORD got = 0;
        BOOL ok = in && in != INVALID_HANDLE_VALUE && ::ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr);
        DWORD err = ok ? ERROR_SUCCESS : (in && in != INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_INVALID_HANDLE);
        std::lock_guard l(state->mu);
        state->wanted = false;
        if (ok && got > 0) {
          state->chunk.assign(buf.data(), got);
        } else if (ok || err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
          state->eof = true;  // the writer closed its end
        } else {
          state->error = win32::SysError("read", "stdin", err);
        }
        state->cv.notify_all();
        if (state->eof || state->error) return;
      }
    }).detach();
  }

  ~WinStdin() override { Interrupt(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock l(state_->mu);
    if (state_->chunk.empty() && !state_->eof && !state_->error && !state_->interrupted) {
      state_->wanted = true;
      state_->cv.notify_all();
    }
    state_->cv.wait(l, [&] { return !state_->chunk.empty() || state_->eof || state_->error || state_->interrupted; });
    if (state_->interrupted) return base::Fail("read stdin: interrupted");
    if (!state_->chunk.empty()) {
      size_t take = std::min(n, state_->chunk.size());
      std::copy_n(state_->chunk.data(), take, buf);
      state_->chunk.erase(0, take);
      return take;
    }
    if (state_->error) return base::Fail(*state_->error);
    return size_t{0};
  }

  void Interrupt() override {
    std::lock_guard l(state_->mu);
    state_->interrupted = true;
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<InputState> state_;
};

// Writes block while the client does not read; Interrupt cancels the write in
// progress (CancelSynchronousIo on the writing thread) and fails later ones.
class WinStdout final : public StdoutWriter {
 public:
  base::Result<void> Write(std::string_view data) override {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    {
      std::lock_guard l(mu_);
      if (interrupted_) return base::Fail("write stdout: interrupted");
      writer_ = ::GetCurrentThreadId();
    }
    base::Result<void> result;
    while (!data.empty()) {
      if (interrupted_) {
        result = base::Fail("write stdout: interrupted");
        break;
      }
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20)), wrote = 0;
      if (!::WriteFile(out, data.data(), chunk, &wrote, nullptr)) {
        DWORD err = ::GetLastError();
        result = base::Fail(err == ERROR_OPERATION_ABORTED ? base::Error("write stdout: interrupted")
                                                          : win32::SysError("write", "stdout", err));
        break;
      }
      data.remove_prefix(wrote);
    }
    std::lock_guard l(mu_);
    writer_ = 0;
    return result;
  }

  void Interrupt() override {
    std::lock_guard l(mu_);
    interrupted_ = true;
    // The writer is inside Write while its id is set (cleared under mu_), so the
    // id names it and no other thread. Opened only now: writes stay cheap.
    if (writer_ == 0) return;
    if (HANDLE thread = ::OpenThread(THREAD_TERMINATE, FALSE, writer_)) {
      ::CancelSynchronousIo(thread);
      ::CloseHandle(thread);
    }
  }

 private:
  std::mutex mu_;
  DWORD writer_ = 0;  // the id of the thread inside Write; guarded by mu_
  std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<StdinReader> StdinReader::Open() { return std::make_unique<WinStdin>(); }

std::unique_ptr<StdoutWriter> StdoutWriter::Open() { return std::make_unique<WinStdout>(); }

void AttachParentConsole() {
  auto unset = [](DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    return !h || h == INVALID_HANDLE_VALUE;
  };
  if (!unset(STD_OUTPUT_HANDLE) || !unset(STD_ERROR_HANDLE)) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started from Explorer: no console, as meant
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  ::SetStdHandle(STD_OUTPUT_HANDLE, console);
  ::SetStdHandle(STD_ERROR_HANDLE, console);
  // The C runtime took its streams from the handles at start-up, when there were none.
  (void)std::freopen("CONOUT$", "w", stdout);
  (void)std::freopen("CONOUT$", "w", stderr);
}

void WriteStderr(std::string_view data) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!err || err == INVALID_HANDLE_VALUE) return;
  while (!data.empty()) {
    DWORD wrote = 0;
    if (!::WriteFile(err, data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20)), &wrote, nullptr)) return;
    data.remove_prefix(wrote);
  }
}

// The Windows heap keeps freed large blocks for reuse by itself.
void TuneAllocatorForLargeMessages() {}

}  // namespace platform
