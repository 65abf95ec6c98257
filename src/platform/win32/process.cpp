#include "platform/process.h"

#include <windows.h>

#include <winternl.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "platform/env.h"
#include "platform/stdin_turn.h"
#include "base/time.h"
#include "platform/win32/cmdline.h"
#include "platform/win32/handle.h"
#include "platform/win32/syserror.h"
#include "platform/win32/wide.h"

extern "C" NTSTATUS NTAPI NtResumeProcess(HANDLE process);

namespace platform {

using win32::Handle;
using win32::SysError;
using win32::QuoteArgument;
using win32::Widen;

std::string ExitStatus::ErrorText() const {
  if (code == 0) return "";
  // Exit codes are unsigned on Windows (0xC000013A and the like).
  return "exit status " + std::to_string(static_cast<uint32_t>(code));
}

std::string ShellCommandLine(const std::string& text) {
  // cmd.exe with /s strips exactly the outer pair of quotes, so the text
  // reaches it unchanged; /d skips AutoRun commands.
  return QuoteArgument(ShellPath()) + " /d /s /c \"" + text + "\"";
}

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

// One end of a pipe for us (overlapped, so one thread can wait on several)
// and one for the child (inheritable, ordinary).
struct PipePair {
  Handle ours;
  Handle theirs;
};

base::Result<PipePair> MakePipe(bool childReads) {
  static std::atomic<unsigned> sequence{0};
  std::string name = "\\\\.\\pipe\\veldrin-" + std::to_string(::GetCurrentProcessId()) + "-" +
                     std::to_string(++sequence) + "-" + base::RandomHex(8).value_or("0");
  const std::wstring wname = Widen(name);
  Handle ours(::CreateNamedPipeW(wname.c_str(),
                                 (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
                                     FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 kPipeBuffer, kPipeBuffer, 0, nullptr));
  if (!ours.valid()) return base::Fail(SysError("pipe", "", ::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle theirs(::CreateFileW(wname.c_str(), childReads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!theirs.valid()) return base::Fail(SysError("pipe", "", ::GetLastError()));
  return PipePair{std::move(ours), std::move(theirs)};
}

// "NAME=value" entries into the UTF-16 block CreateProcessW takes, with the
// tree's marker set on top.
std::wstring EnvironmentBlock(const std::vector<std::string>& env, const std::string& marker) {
  const std::string prefix = std::string(kTreeMarker) + "=";
  std::wstring block;
  for (const auto& e : env) {
    if (e.size() >= prefix.size() && _strnicmp(e.c_str(), prefix.c_str(), prefix.size()) == 0) continue;
    if (e.empty()) continue;
    block += Widen(e);
    block.push_back(L'\0');
  }
  block += Widen(prefix + marker);
  block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

class WinChild final : public ChildProcess {
 public:
  WinChild(Handle process, DWORD pid, Handle job, Handle in, Handle out, Handle err)
      : process_(std::move(process)), pid_(pid), job_(std::move(job)), stdin_(std::move(in)),
        stdout_(std::move(out)), stderr_(std::move(err)), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        stdinClosed_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~WinChild() override {
    std::lock_guard l(mu_);
    // Closing the job ends whatever of the tree is left.
    job_ = Handle();
  }

  int Pid() const override { return static_cast<int>(pid_); }

  base::Result<ExitStatus> WaitExit() override {
    HANDLE h;
    {
      std::lock_guard l(mu_);
      if (!process_.valid()) return base::Fail("wait: process already released");
      h = process_.get();
    }
    if (::WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return base::Fail(SysError("wait", "", ::GetLastError()));
    DWORD code = 0;
    if (!::GetExitCodeProcess(h, &code)) return base::Fail(SysError("wait", "", ::GetLastError()));
    ExitStatus st;
    st.code = static_cast<int>(code);
    return st;
  }

  void Reap() override {
    std::lock_guard l(mu_);
    process_ = Handle();  // after this KillTree does nothing
  }

  void KillTree() override {
    std::lock_guard l(mu_);
    if (!process_.valid()) return;  // reaped
    if (job_.valid()) {
      // Ended with a failing exit code first: a command ended from outside has
      // not succeeded, and closing alone leaves each process's code to chance
      // (Wine gives 0). Closing then ends whatever the job still holds.
      ::TerminateJobObject(job_.get(), 1);
      job_ = Handle();  // kill-on-close: every process in the job ends
      return;
    }
    // The job is gone already; what is left is the process itself, whose id
    // our handle still reserves: taskkill for its tree, else end it directly.
    if (!RunTaskkill()) ::TerminateProcess(process_.get(), 1);
  }

  void PumpOutput(const OutputHandler& handler) override {
    struct Stream {
      HANDLE h;
      OVERLAPPED ov{};
      std::string buf = std::string(64 * 1024, '\0');
      bool open = true;
      bool pending = false;
    } streams[2];
    streams[0].h = stdout_.get();
    streams[1].h = stderr_.get();
    Handle events[2] = {Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
                        Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr))};
    for (int i = 0; i < 2; ++i) streams[i].ov.hEvent = events[i].get();

    auto deliver = [&](int i, DWORD n) {
      const int stream = i + 1;
      if (n == 0) return;
      if (handler.wants(stream)) handler.data(stream, std::string_view(streams[i].buf.data(), n));
      else handler.dropped(stream, n);
    };
    // Starts reads until one is left waiting; false once the stream has ended.
    auto startRead = [&](int i) {
      Stream& s = streams[i];
      while (s.open && !s.pending) {
        ::ResetEvent(s.ov.hEvent);
        DWORD n = 0;
        if (::ReadFile(s.h, s.buf.data(), static_cast<DWORD>(s.buf.size()), &n, &s.ov)) {
          deliver(i, n);
          continue;
        }
        DWORD err = ::GetLastError();
        if (err == ERROR_IO_PENDING) {
          s.pending = true;
        } else {
          s.open = false;  // the child side closed (ERROR_BROKEN_PIPE), or the pipe failed
        }
      }
    };
    for (int i = 0; i < 2; ++i) startRead(i);
    while (streams[0].open || streams[1].open) {
      HANDLE wait[3];
      int index[3];
      DWORD count = 0;
      for (int i = 0; i < 2; ++i) {
        if (streams[i].pending) {
          wait[count] = streams[i].ov.hEvent;
          index[count++] = i;
        }
      }
      wait[count] = stop_.get();
      index[count++] = -1;
      DWORD r = ::WaitForMultipleObjects(count, wait, FALSE, INFINITE);
      if (r < WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + count) break;
      const int i = index[r - WAIT_OBJECT_0];
      if (i < 0) break;  // StopOutput
      Stream& s = streams[i];
      DWORD n = 0;
      s.pending = false;
      if (::GetOverlappedResult(s.h, &s.ov, &n, FALSE)) {
        deliver(i, n);
      } else {
        s.open = false;
      }
      startRead(i);
    }
    // Reads still in flight are cancelled and waited for before their buffers go.
    for (auto& s : streams) {
      if (!s.pending) continue;
      ::CancelIoEx(s.h, &s.ov);
      DWORD n = 0;
      ::GetOverlappedResult(s.h, &s.ov, &n, TRUE);
    }
    // Only the pump reads these: closed here, the child's writes now fail.
    stdout_ = Handle();
    stderr_ = Handle();
  }

  void StopOutput() override { ::SetEvent(stop_.get()); }

  base::Result<void> WriteStdin(std::string_view data, const base::Context& ctx,
                                std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const size_t total = data.size();
    auto timedOut = [&] { return StdinTurn::TimedOut(limit, total - data.size(), total); };
    // The end of ctx wakes this writer, whether it waits for its turn or for room.
    Handle ended(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto onDone = ctx.OnDone([&] {
      ::SetEvent(ended.get());
      turn_.Wake();
    });
    HANDLE h = nullptr;
    auto held = turn_.Take(deadline, ctx, [&] { h = stdin_.get(); return stdin_.valid(); }, timedOut);
    if (!held) return base::Fail(held.error());

    Handle written(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    while (!data.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = written.get();
      ::ResetEvent(ov.hEvent);
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      if (!::WriteFile(h, data.data(), chunk, &n, &ov)) {
        DWORD err = ::GetLastError();
        if (err != ERROR_IO_PENDING) return base::Fail(SysError("write", "stdin", err));
        // Wait for room, the close, the end of ctx or the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        HANDLE wait[3] = {ov.hEvent, stdinClosed_.get(), ended.get()};
        DWORD r = left > 0 ? ::WaitForMultipleObjects(3, wait, FALSE, static_cast<DWORD>(std::min<long long>(left, 1 << 30)))
                           : WAIT_TIMEOUT;
        if (r != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
        BOOL done = ::GetOverlappedResult(h, &ov, &n, TRUE);  // what was written stays written
        data.remove_prefix(n);
        if (r == WAIT_OBJECT_0 + 1) return base::Fail(StdinTurn::Closed());
        if (r == WAIT_OBJECT_0 + 2) return base::Fail(StdinTurn::Ended(ctx));
        if (r != WAIT_OBJECT_0) return base::Fail(timedOut());
        if (!done) return base::Fail(SysError("write", "stdin", ::GetLastError()));
        continue;
      }
      data.remove_prefix(n);
    }
    return {};
  }

  void CloseStdin() override {
    turn_.Close([&] { ::SetEvent(stdinClosed_.get()); }, [&] { stdin_ = Handle(); });
  }

 private:
  bool RunTaskkill() {
    std::wstring line = L"taskkill.exe /PID " + std::to_wstring(pid_) + L" /T /F";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      return false;
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    DWORD code = 1;
    const bool ended = ::WaitForSingleObject(process.get(), 5000) == WAIT_OBJECT_0;
    if (!ended) ::TerminateProcess(process.get(), 1);
    return ended && ::GetExitCodeProcess(process.get(), &code) && code == 0;
  }

  std::mutex mu_;  // guards process_ (released by Reap) and job_
  Handle process_;
  const DWORD pid_;
  Handle job_;

  Handle stdin_;
  Handle stdout_;
  Handle stderr_;
  Handle stop_;
  Handle stdinClosed_;

  StdinTurn turn_;  // guards stdin_ (used by the writer in turn, closed by CloseStdin)
};

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildSpec& launch) {
  auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (nul(launch.path) || nul(launch.dir) || nul(launch.commandLine)) return base::Fail("exec: invalid argument");
  for (const auto& a : launch.argv) {
    if (nul(a)) return base::Fail("exec: invalid argument");
  }

  // 1-2: a job that ends every process in it when its handle closes.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return base::Fail(SysError("CreateJobObject", "", ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return base::Fail(SysError("SetInformationJobObject", "", ::GetLastError()));
  }

  auto out = MakePipe(false);
  if (!out) return base::Fail(out.error());
  auto err = MakePipe(false);
  if (!err) return base::Fail(err.error());
  PipePair in;
  if (launch.stdinPipe) {
    auto made = MakePipe(true);
    if (!made) return base::Fail(made.error());
    in = std::move(*made);
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    in.theirs = Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                     0, nullptr));
    if (!in.theirs.valid()) return base::Fail(SysError("open", "NUL", ::GetLastError()));
  }

  // Only the three standard handles are inherited, nothing else of ours.
  HANDLE inherited[3] = {in.theirs.get(), out->theirs.get(), err->theirs.get()};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    return base::Fail(SysError("UpdateProcThreadAttribute", "", ::GetLastError()));
  }
  struct FreeAttrs {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~FreeAttrs() { ::DeleteProcThreadAttributeList(a); }
  } freeAttrs{attrs};

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in.theirs.get();
  si.StartupInfo.hStdOutput = out->theirs.get();
  si.StartupInfo.hStdError = err->theirs.get();
  si.lpAttributeList = attrs;

  std::wstring commandLine;
  if (!launch.commandLine.empty()) {
    commandLine = Widen(launch.commandLine);
  } else {
    commandLine = Widen(win32::CommandLine(launch.argv));
  }
  auto marker = base::RandomHex(16);
  if (!marker) return base::Fail(marker.error());
  std::wstring env = EnvironmentBlock(launch.env ? *launch.env : Environ(), *marker);
  const std::wstring app = Widen(launch.path), dir = Widen(launch.dir);

  // 3: suspended, hidden, in a new process group.
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    DWORD e = ::GetLastError();
    return base::Fail("exec: \"" + launch.path + "\": " + win32::ErrorText(e));
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // 4-7: into the job before it runs a single instruction, then resumed.
  auto cleanUp = [&](base::Error e) -> base::Result<std::unique_ptr<ChildProcess>> {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 5000);
    return base::Fail(std::move(e));
  };
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    return cleanUp(SysError("AssignProcessToJobObject", "", ::GetLastError()));
  }
  if (NTSTATUS st = ::NtResumeProcess(process.get()); st < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "NtResumeProcess failed with NTSTATUS 0x%08lX", static_cast<unsigned long>(st));
    return cleanUp(base::Error(text));
  }
  return std::unique_ptr<ChildProcess>(new WinChild(std::move(process), pi.dwProcessId, std::move(job),
                                                    std::move(in.ours), std::move(out->ours), std::move(err->ours)));
}

// Nothing outlives the program: each tree's job is kill-on-close and only this
// program holds its handle, so when the program ends, however it ends, the
// system closes the handle and the job's processes end with it.
base::Result<int> StartRunRecord(const std::string&) { return 0; }
void EndRunRecord() {}

}  // namespace platform
