#pragma once
// The one place where the program starts child processes. Ending a command ends
// everything it started, its output can never exhaust memory (it goes to a
// bounded Sink), and the id of a finished command is never signalled again.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "process/buffer.h"

namespace platform {
class ChildProcess;
}

namespace process {

// How long Wait lets the output drain once the command has exited or its
// context has ended; after that the pipes are closed.
inline constexpr std::chrono::milliseconds kWaitDelay{2000};

// How long one write to a command's standard input may wait for the command to
// take it in. Inputs are small (an interactive session's is at most 64 KiB) and
// a command that reads at all takes them within moments; one whose input is
// held by a process that never reads must not keep the caller (one of the few
// workers of the stdio server) for longer than a short call may take.
inline constexpr std::chrono::milliseconds kStdinWriteLimit{5000};

class Cmd {
 public:
  ~Cmd();
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  // Set before start.
  std::string Dir;
  std::optional<std::vector<std::string>> Env;  // whole replacement when set
  std::shared_ptr<Sink> Stdout;                 // null: discarded
  std::shared_ptr<Sink> Stderr;                 // may be the same sink as Stdout
  bool StdinPipe = false;
  std::chrono::milliseconds WaitDelay = kWaitDelay;

  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Args() const { return args_; }
  // The process id once started, else 0.
  int Pid() const;

  // Standard input, when StdinPipe was set. A write gives up when ctx ends,
  // when `limit` has passed or when the input is closed meanwhile ("write
  // stdin: timed out after 5s (N of M bytes written)"); what was written by
  // then stays written.
  base::Result<void> WriteStdin(std::string_view data, const base::Context& ctx = {},
                                std::chrono::milliseconds limit = kStdinWriteLimit);
  // Closes standard input; a write waiting for room is woken and fails.
  void CloseStdin();

 private:
  friend std::unique_ptr<Cmd> Command(const base::Context&, const std::string&);
  friend std::unique_ptr<Cmd> Program(const base::Context&, const std::string&, std::vector<std::string>);
  friend base::Result<void> start(Cmd&);
  friend base::Result<void> Wait(Cmd&);
  friend base::Result<void> Terminate(Cmd*);

  Cmd(base::Context ctx, std::string path, std::vector<std::string> args);
  base::Result<void> cancelAction();

  base::Context ctx_;
  std::string path_;
  std::vector<std::string> args_;
  std::string commandLine_;  // the shell's own command line, where it parses one
  std::optional<base::Error> lookupError_;

  mutable std::mutex mu_;
  std::unique_ptr<platform::ChildProcess> child_;  // set by start, kept until destruction
  bool waitCalled_ = false;
  bool waited_ = false;    // reaped: the id is no longer ours
  bool ctxEndedFirst_ = false;

  std::mutex pumpMu_;
  std::condition_variable pumpCv_;
  bool pumpDone_ = false;
  std::thread pump_;
  std::unique_ptr<base::DoneCallback> onDone_;
};

// Runs the text through the system shell (/bin/sh -c on Linux), unchanged.
std::unique_ptr<Cmd> Command(const base::Context& ctx, const std::string& text);
// Runs a program directly, found on PATH unless it is a path.
std::unique_ptr<Cmd> Program(const base::Context& ctx, const std::string& program, std::vector<std::string> args);

// Starts the command as the head of its own process tree. Fails without leaving
// anything behind.
base::Result<void> start(Cmd& cmd);
// Waits for the command to exit and its output to drain (at most WaitDelay
// after the exit or the end of its context), then ends whatever is left of its
// tree. Errors: "exit status N", "signal: killed", the context's error.
base::Result<void> Wait(Cmd& cmd);
// Ends the command's whole tree now. Nothing to do for an absent or unstarted
// command, or one that has been waited for.
base::Result<void> Terminate(Cmd* cmd);

}  // namespace process
