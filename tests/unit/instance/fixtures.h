#pragma once
// Fixtures of the single-instance tests: child processes whose first output
// line (a port, an id) is awaited with a bound, another program holding a port
// (port_holder.cpp), copies of this test program that stand in for an older
// instance, and a small HTTP server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/testsupport.h"

namespace instancetest {

using namespace std::chrono_literals;

// The flag that turns this test program into a stand-in older instance
// (see helper_main_test.cpp): it serves a control panel with the given token
// on one port, holds a second port, prints "<panel port> <second port>" and
// exits with 0 when the panel's quit route is called with the token.
inline constexpr const char* kOlderInstanceFlag = "--stand-in-older-instance";
// A token of the page's form: 48 lower-case hexadecimal characters.
inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A started child that is ended, waited for and collected at the end.
class Child {
 public:
  Child(const std::string& path, std::vector<std::string> argv) {
    platform::ChildSpec start;
    start.path = path;
    start.argv = std::move(argv);
    auto c = platform::ChildProcess::Start(start);
    // Wine's process creation now and then fails with "internal error" on a
    // busy machine; a start that never began can simply be tried again.
    for (int again = 0; testsupport::UnderWine() && !c && again < 3 &&
                        c.error().Text().find("internal error") != std::string::npos;
         ++again) {
      c = platform::ChildProcess::Start(start);
    }
    if (!c) throw std::runtime_error("start " + path + ": " + c.error().Text());
    child_ = std::move(*c);
    pump_ = std::thread([this] {
      platform::ChildProcess::OutputHandler h;
      h.wants = [](int) { return true; };
      h.data = [this](int stream, std::string_view data) {
        std::lock_guard l(mu_);
        (stream == 1 ? out_ : err_).append(data);
        cv_.notify_all();
      };
      h.dropped = [](int, size_t) {};
      child_->PumpOutput(h);
      std::lock_guard l(mu_);
      pumpDone_ = true;
      cv_.notify_all();
    });
  }

  ~Child() {
    child_->KillTree();
    child_->StopOutput();
    pump_.join();
    (void)child_->WaitExit();
    child_->Reap();
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int Pid() const { return child_->Pid(); }

  // The first line of standard output; "" when none came within the limit.
  std::string FirstLine(std::chrono::seconds limit = 60s) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return out_.find('\n') != std::string::npos || pumpDone_; });
    auto eol = out_.find('\n');
    return eol == std::string::npos ? "" : out_.substr(0, eol);
  }

  std::string Stderr() {
    std::lock_guard l(mu_);
    return err_;
  }

  // Still running (an exited child not yet collected has ended).
  bool Running() const {
    auto d = platform::DescribeProcess(Pid());
    return d || !d.error().Is(platform::kProcessEnded);
  }

  // How the child ended; waits at most `limit` for that, then ends it.
  platform::ExitStatus Exit(std::chrono::seconds limit = 30s) {
    const bool ended = testsupport::Eventually([&] { return !Running(); }, limit);
    EXPECT_TRUE(ended) << "child " << Pid() << " still running after the limit";
    if (!ended) child_->KillTree();
    auto st = child_->WaitExit();
    return st ? *st : platform::ExitStatus{};
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::thread pump_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool pumpDone_ = false;
};

// The file-name ending of programs here: "" or ".exe".
inline const std::string kExe(platform::ExecutableSuffix());

// Copies `from` to dir/name, runnable.
inline std::string CopyProgram(const std::string& from, const std::string& dir, const std::string& name) {
  const std::string to = platform::Join(dir, name);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
  return to;
}

// This test program copied to dir/name: a build of the program under that name.
inline std::string CopyOfThisProgram(const std::string& dir, const std::string& name) {
  auto self = platform::ExecutablePath();
  if (!self) throw std::runtime_error(self.error().Text());
  return CopyProgram(*self, dir, name);
}

// Why a case that needs a listener's owner is left to real Windows.
inline constexpr const char* kWineHasNoOwners =
    "Wine's TCP table gives every socket the owning process id 0, so a listener's process cannot be found there";

// Another program (port_holder.cpp): no build of this one.
inline const std::string kPortHolder = INSTANCE_PORT_HOLDER;

// The port holder started from `path` (by default the built one) in `mode`
// ("listen", "bound" or "idle"). The first line is "<port> <pid>".
inline std::unique_ptr<Child> PortHolder(const std::string& mode, const std::string& path = kPortHolder) {
  return std::make_unique<Child>(path, std::vector<std::string>{platform::Base(path), mode});
}

// Two numbers from a child's first line.
struct TwoNumbers {
  int a = 0, b = 0;
};
inline TwoNumbers ParseTwo(const std::string& line) {
  TwoNumbers n;
  auto space = line.find(' ');
  if (line.empty() || space == std::string::npos) throw std::runtime_error("no line from the child: \"" + line + "\"");
  n.a = std::stoi(line.substr(0, space));
  n.b = std::stoi(line.substr(space + 1));
  return n;
}

// A net::Server on 127.0.0.1 (a free port), closed and joined at the end.
class LoopbackServer {
 public:
  explicit LoopbackServer(net::Handler handler) : server_(std::move(handler)) {
    auto l = net::Listener::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Text());
    addr_ = l->Addr();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~LoopbackServer() {
    server_.Close();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  const std::string& Addr() const { return addr_; }

 private:
  net::Server server_;
  std::string addr_;
  std::thread thread_;
};

}  // namespace instancetest
