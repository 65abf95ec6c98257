#include "process/process.h"

#include "platform/process.h"

namespace process {

Cmd::Cmd(base::Context ctx, std::string path, std::vector<std::string> args)
    : ctx_(std::move(ctx)), path_(std::move(path)), args_(std::move(args)) {}

Cmd::~Cmd() {
  // Drop the context hook first: it takes mu_, and so does what follows.
  onDone_.reset();
  bool needWait = false;
  {
    std::lock_guard l(mu_);
    needWait = child_ && !waitCalled_;
  }
  if (needWait) {
    (void)Terminate(this);
    (void)Wait(*this);
  }
  if (pump_.joinable()) pump_.join();
}

int Cmd::Pid() const {
  std::lock_guard l(mu_);
  return child_ ? child_->Pid() : 0;
}

base::Result<void> Cmd::WriteStdin(std::string_view data, const base::Context& ctx, std::chrono::milliseconds limit) {
  platform::ChildProcess* child;
  {
    std::lock_guard l(mu_);
    child = child_.get();
  }
  if (!child || !StdinPipe) return base::Fail("write stdin: no standard input pipe");
  return child->WriteStdin(data, ctx, limit);
}

void Cmd::CloseStdin() {
  std::lock_guard l(mu_);
  if (child_) child_->CloseStdin();
}

base::Result<void> Cmd::cancelAction() {
  std::lock_guard l(mu_);
  if (!child_) return base::Fail("os: process already finished");
  if (waited_) return {};  // the id may belong to another process now
  // Every call before the reap ends whatever of the tree is still there; a
  // repeat finds at most stragglers.
  child_->KillTree();
  return {};
}

std::unique_ptr<Cmd> Command(const base::Context& ctx, const std::string& text) {
  std::unique_ptr<Cmd> cmd(new Cmd(ctx, platform::ShellPath(), platform::ShellArgs(text)));
  cmd->commandLine_ = platform::ShellCommandLine(text);
  return cmd;
}

std::unique_ptr<Cmd> Program(const base::Context& ctx, const std::string& program, std::vector<std::string> args) {
  auto resolved = platform::LookPath(program);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  std::unique_ptr<Cmd> cmd(new Cmd(ctx, resolved ? *resolved : program, std::move(argv)));
  if (!resolved) cmd->lookupError_ = resolved.error();
  return cmd;
}

base::Result<void> start(Cmd& cmd) {
  if (cmd.lookupError_) return base::Fail(*cmd.lookupError_);
  if (auto err = cmd.ctx_.Err()) return base::Fail(*err);
  {
    std::lock_guard l(cmd.mu_);
    if (cmd.child_) return base::Fail("exec: already started");
    platform::ChildSpec launch{cmd.path_, cmd.args_, cmd.Dir, cmd.Env, cmd.StdinPipe, cmd.commandLine_};
    auto child = platform::ChildProcess::Start(launch);
    if (!child) return base::Fail(child.error());
    cmd.child_ = std::move(*child);
  }
  platform::ChildProcess* child = cmd.child_.get();
  auto out = cmd.Stdout, err = cmd.Stderr;
  cmd.pump_ = std::thread([&cmd, child, out, err] {
    auto sinkOf = [&](int stream) { return stream == 1 ? out.get() : err.get(); };
    child->PumpOutput({
        .wants = [&](int stream) { return sinkOf(stream) && !sinkOf(stream)->Full(); },
        .data = [&](int stream, std::string_view data) { sinkOf(stream)->Write(data); },
        .dropped = [&](int stream, size_t count) {
          if (Sink* s = sinkOf(stream)) s->Dropped(count);
        },
    });
    std::lock_guard l(cmd.pumpMu_);
    cmd.pumpDone_ = true;
    cmd.pumpCv_.notify_all();
  });
  // A context that ends (time-out, cancellation) ends the whole tree.
  cmd.onDone_ = cmd.ctx_.OnDone([&cmd] {
    {
      std::lock_guard l(cmd.mu_);
      if (!cmd.waited_) cmd.ctxEndedFirst_ = true;
    }
    (void)cmd.cancelAction();
  });
  return {};
}

base::Result<void> Wait(Cmd& cmd) {
  platform::ChildProcess* child;
  {
    std::lock_guard l(cmd.mu_);
    if (!cmd.child_) return base::Fail("exec: not started");
    if (cmd.waitCalled_) return base::Fail("exec: Wait was already called");
    cmd.waitCalled_ = true;
    child = cmd.child_.get();
  }
  auto status = child->WaitExit();

  // Output still flowing from something the command left behind is read for at
  // most WaitDelay; then the pipes are closed.
  bool drained;
  {
    std::unique_lock l(cmd.pumpMu_);
    drained = cmd.pumpCv_.wait_for(l, cmd.WaitDelay, [&] { return cmd.pumpDone_; });
  }
  if (!drained) child->StopOutput();
  if (cmd.pump_.joinable()) cmd.pump_.join();

  // End what is left of the tree while the child's id is still reserved, then
  // release it.
  (void)Terminate(&cmd);
  child->Reap();
  bool ctxEnded;
  {
    std::lock_guard l(cmd.mu_);
    cmd.waited_ = true;
    ctxEnded = cmd.ctxEndedFirst_;
  }

  if (!status) return base::Fail(status.error());
  if (std::string text = status->ErrorText(); !text.empty()) return base::Fail(text);
  if (ctxEnded) {
    if (auto err = cmd.ctx_.Err()) return base::Fail(*err);
  }
  if (!drained) return base::Fail("exec: WaitDelay expired before I/O complete");
  return {};
}

base::Result<void> Terminate(Cmd* cmd) {
  if (!cmd) return {};
  {
    std::lock_guard l(cmd->mu_);
    if (!cmd->child_) return {};
  }
  return cmd->cancelAction();
}

}  // namespace process
