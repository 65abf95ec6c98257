#pragma once
// Child processes as the program needs them: each child leads a process tree
// that can be ended as a whole, its output arrives through pipes, and its id is
// never signalled after it has been reaped.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace platform {

// Every child gets this variable, with a value of its own, on top of its
// environment (also a replaced one); its descendants inherit it. A process
// that has left the tree and lost its parent can still be told apart by it.
// On Linux the value also names the run of the program that started the tree
// ("<run id>.<tree id>"), so that a later start can tell what a run that died
// left behind.
inline constexpr std::string_view kTreeMarker = "VELDRIN_TREE";

struct ChildSpec {
  std::string path;               // the program, already resolved
  std::vector<std::string> argv;  // argv[0] first
  std::string dir;                // empty: the current directory
  // Whole replacement of the environment ("NAME=value"); nothing inherits ours
  // (the tree's kTreeMarker is still added).
  std::optional<std::vector<std::string>> env;
  bool stdinPipe = false;
  // Windows: the command line exactly as given, when set (argv then only
  // describes it); cmd.exe reads its own, so a shell command's text must reach
  // it unquoted. Ignored elsewhere.
  std::string commandLine;
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when not signaled
  int signal = 0;  // signal number when signaled
  // "exit status N" or "signal: killed" (and the like); empty for exit code 0.
  std::string ErrorText() const;
};

class ChildProcess {
 public:
  // Starts the child as the leader of a new session and process group, with its
  // standard output and error on pipes (and standard input when asked). The
  // first start makes the program the subreaper of everything it starts, so
  // that a descendant whose parent ends is reparented to the program, not to
  // init, and can still be ended with its tree; and such an orphan is reaped
  // as soon as it exits (never a child someone waits for: a leader, or a child
  // in the program's own session, which was started some other way).
  static base::Result<std::unique_ptr<ChildProcess>> Start(const ChildSpec& launch);
  virtual ~ChildProcess() = default;

  virtual int Pid() const = 0;

  // Blocks until the child has exited. The child is not reaped yet, so its id
  // and its process group stay reserved for KillTree.
  virtual base::Result<ExitStatus> WaitExit() = 0;
  // Releases the exited child's id. After this KillTree does nothing. Where
  // the tree has a cgroup of its own, the cgroup goes too, with whatever still
  // runs in it.
  virtual void Reap() = 0;
  // Ends the child and everything it started: its process group, its session,
  // every descendant still linked to it, and the processes of its tree that
  // were reparented to the program (their marker names this child, a command
  // that is over, or nothing), with their descendants. A tree that keeps
  // forking is stopped before it is ended: on Linux by the cgroup.kill of its
  // own cgroup where the program could make one, else by SIGSTOP sweeps until
  // no new member appears; on Windows its job ends it whole. Those that have
  // exited are reaped. Safe to call at any time and from any thread; does
  // nothing once the child has been reaped.
  virtual void KillTree() = 0;

  // Where output goes. When wants(stream) is false the pump throws that
  // stream's output away inside the kernel (no copy) and reports the count.
  struct OutputHandler {
    std::function<bool(int stream)> wants;
    std::function<void(int stream, std::string_view data)> data;
    std::function<void(int stream, size_t count)> dropped;
  };
  // Copies output until both pipes reach their end or StopOutput is called;
  // stream is 1 for standard output and 2 for standard error. Runs on the
  // caller's thread; at most one pump per child.
  virtual void PumpOutput(const OutputHandler& handler) = 0;
  virtual void StopOutput() = 0;

  // Writes all of data to the child's standard input, waiting at most `limit`
  // for the child to take it in (the wait for an earlier writer included); ends
  // early when ctx ends or the input is closed. Whatever was written stays
  // written. Never blocks beyond these.
  virtual base::Result<void> WriteStdin(std::string_view data, const base::Context& ctx,
                                        std::chrono::milliseconds limit) = 0;
  // Closes standard input. A write waiting for room is woken first and fails.
  virtual void CloseStdin() = 0;
};

// What a run of the program leaves for a later start. Each run keeps a record
// in `dir` (a folder of the data directory) from its start to its clean end.
// A start that finds the record of a run that died without ending its trees
// (killed, crashed) ends what that run left: on Linux its trees' cgroups, and
// every process whose marker names that run, that acts as the same user and
// started after that run; each checked again through a handle that cannot
// move to another process before it is ended. Returns how many were ended.
// On Windows there is nothing to do: only the program holds each tree's
// kill-on-close job, so the system ends the trees as the program ends.
base::Result<int> StartRunRecord(const std::string& dir);
// At a clean end of the run: removes its record once none of its trees runs.
void EndRunRecord();

// Looks a program up on PATH the way a shell would, unless it holds a separator.
base::Result<std::string> LookPath(const std::string& program);

// The path of the system shell and the arguments that make it run one command
// text unchanged ("/bin/sh", "-c", text).
std::string ShellPath();
std::vector<std::string> ShellArgs(const std::string& text);
// The command line that runs text through the shell where the shell parses its
// own command line (Windows: cmd.exe /d /s /c "text"); empty elsewhere.
std::string ShellCommandLine(const std::string& text);

// Converts text in a legacy code page to UTF-8. codePage names the charset
// ("GBK", "CP936"; digits alone mean a Windows code page number); empty means
// the system's own legacy charset (the locale's on Linux). Returns nothing when
// the code page is unknown; invalid input sequences become U+FFFD, one per run.
std::optional<std::string> ConvertCodePage(std::string_view bytes, std::string_view codePage);

}  // namespace platform
