// Child processes on Windows: cmd.exe gets the command text unchanged, every
// child runs in a kill-on-close job from its first instruction, output comes
// through pipes, and standard input has its limits.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/testsupport.h"

namespace {

using testsupport::Eventually;

// Fills argv and the ready-made command line from the same text, so the two cannot disagree. Tests
// that call WriteStdin must pass stdinPipe as true.
platform::ChildSpec Shell(const std::string& text, bool stdinPipe = false) {
  platform::ChildSpec launch;
  launch.path = platform::ShellPath();
  launch.argv = platform::ShellArgs(text);
  launch.commandLine = platform::ShellCommandLine(text);
  launch.stdinPipe = stdinPipe;
  return launch;
}

// dropped is one byte total over both streams, while kept text is held apart by stream.
struct Output {
  std::string out, err;
  size_t dropped = 0;
};

// Pumps the child's output on a thread of its own until both pipes end.
class Pump {
 public:
  // The thread holds references to the child and to this object, so the child must outlive the
  // Pump; declaring the Pump after the child ensures that, as it is destroyed first. With keep
  // false, wants refuses both streams.
  explicit Pump(platform::ChildProcess& child, bool keep = true)
      : thread_([this, &child, keep] {
          child.PumpOutput({
              .wants = [keep](int) { return keep; },
              .data = [this](int stream, std::string_view d) { (stream == 1 ? got_.out : got_.err).append(d); },
              .dropped = [this](int, size_t n) { got_.dropped += n; },
          });
          // Set once PumpOutput has returned, so Done() means the whole call is over, not that one
          // of the two pipes has ended.
          done_ = true;
        }) {}
  // A failed ASSERT leaves a test before Finish, and destroying a joinable std::thread would end
  // the process. The join waits for as long as the pump runs.
  ~Pump() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_; }
  // got_ has no lock: the join is what makes reading it here valid. Call it once, since joining a
  // second time throws.
  Output Finish() {
    thread_.join();
    return got_;
  }

 private:
  Output got_;
  // Atomic because tests poll it while the pump thread is still running.
  std::atomic<bool> done_{false};
  // Declared last because members are initialised in this order: got_ and done_ must exist before
  // the thread starts using them.
  std::thread thread_;
};

// Cuts only the end: "oops \r\n" becomes "oops", while the space before an inner line break stays,
// as the second case below expects.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(WindowsProcessTest, TheTextReachesCmdUnchangedAndTheExitCodeComesBack) {
  const struct {
    const char* text;
    std::string out;
    std::string err;
    int code;
  } cases[] = {
      {"echo hello", "hello", "", 0},
      {"echo \"a  b\" & echo c", "\"a  b\" \r\nc", "", 0},  // quotes and double spaces kept
      {"echo oops 1>&2", "", "oops", 0},
      {"exit /b 3", "", "", 3},
  };
  for (const auto& c : cases) {
    auto child = platform::ChildProcess::Start(Shell(c.text));
    ASSERT_TRUE(child.has_value()) << c.text << ": " << child.error().Text();
    // Output is drained while WaitExit blocks, so a child that fills a pipe can still finish.
    Pump pump(**child);
    auto status = (*child)->WaitExit();
    ASSERT_TRUE(status.has_value()) << c.text;
    Output got = pump.Finish();
    (*child)->Reap();
    EXPECT_EQ(Trim(got.out), c.out) << c.text;
    EXPECT_EQ(Trim(got.err), c.err) << c.text;
    EXPECT_EQ(status->code, c.code) << c.text;
    EXPECT_EQ(status->ErrorText(), c.code ? "exit status " + std::to_string(c.code) : "") << c.text;
  }
}

TEST(WindowsProcessTest, EnvironmentIsReplacedAndCarriesTheTreeMarker) {
  auto launch = Shell("echo %FOO%:%VELDRIN_TREE%");
  // The list replaces the whole environment, so SystemRoot, which Windows programs commonly rely
  // on, has to be handed on explicitly.
  launch.env = std::vector<std::string>{"FOO=bar", "VELDRIN_TREE=forged", "SystemRoot=" + platform::Getenv("SystemRoot")};
  auto child = platform::ChildProcess::Start(launch);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  Pump pump(**child);
  ASSERT_TRUE((*child)->WaitExit().has_value());
  const std::string out = Trim(pump.Finish().out);
  (*child)->Reap();
  ASSERT_TRUE(out.starts_with("bar:")) << out;
  // Skips the four characters of "bar:". The forged value has 6 characters, so a length of 32
  // tells the two markers apart.
  const std::string marker = out.substr(4);
  EXPECT_EQ(marker.size(), 32u) << out;  // ours, not the one given
  EXPECT_EQ(marker.find_first_not_of("0123456789abcdef"), std::string::npos) << out;
}

TEST(WindowsProcessTest, StandardInputReachesTheChild) {
  // cmd reads one line into L; "call" expands it after the read.
  auto child = platform::ChildProcess::Start(Shell("set /p L=& call echo got %L%", true));
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  Pump pump(**child);
  base::Context ctx;
  ASSERT_TRUE((*child)->WriteStdin("hello ", ctx, std::chrono::seconds(10)).has_value());
  // The first write has no line end, so cmd goes on reading and both pieces arrive as one line.
  ASSERT_TRUE((*child)->WriteStdin("there\r\n", ctx, std::chrono::seconds(10)).has_value());
  (*child)->CloseStdin();
  EXPECT_EQ((*child)->WriteStdin("late", ctx, std::chrono::seconds(1)).error().Text(), "write stdin: file already closed");
  ASSERT_TRUE((*child)->WaitExit().has_value());
  EXPECT_EQ(pump.Finish().out, "got hello there\r\n");
  (*child)->Reap();
}

TEST(WindowsProcessTest, AnEndedContextFreesTheWriter) {
  // ping never reads its input and runs for about 29 seconds, so a 4 MiB write fills the pipe and
  // stays blocked.
  auto child = platform::ChildProcess::Start(Shell("ping -n 30 127.0.0.1 >NUL", true));
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  Pump pump(**child);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  // The context ends after 200 ms, long before the 30 second limit, so an error without "timed
  // out" points to the cancel.
  auto r = (*child)->WriteStdin(std::string(4 << 20, 'x'), ctx, std::chrono::seconds(30));
  // Joined before the first ASSERT that could return, as the thread uses cancel by reference and
  // must not be destroyed while joinable.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("write stdin: ")) << r.error().Text();
  EXPECT_TRUE(r.error().Text().find("timed out") == std::string::npos) << r.error().Text();
  (*child)->KillTree();
  ASSERT_TRUE((*child)->WaitExit().has_value());
  pump.Finish();
  (*child)->Reap();
}

TEST(WindowsProcessTest, AChildThatDoesNotReadCostsTheWriterItsLimit) {
  auto child = platform::ChildProcess::Start(Shell("ping -n 30 127.0.0.1 >NUL", true));
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  Pump pump(**child);
  base::Context ctx;
  // The reverse of the test above: this context is never cancelled, so only the 300 ms limit can
  // free the writer.
  auto r = (*child)->WriteStdin(std::string(4 << 20, 'x'), ctx, std::chrono::milliseconds(300));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("write stdin: timed out after 300ms (")) << r.error().Text();
  (*child)->KillTree();
  ASSERT_TRUE((*child)->WaitExit().has_value());
  pump.Finish();
  (*child)->Reap();
}

TEST(WindowsProcessTest, KillTreeEndsTheGrandchildrenThatHoldThePipes) {
  // cmd starts ping, which holds the output pipe: the pump ends only when both
  // are gone.
  auto child = platform::ChildProcess::Start(Shell("ping -n 60 127.0.0.1"));
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  Pump pump(**child);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(pump.Done());
  (*child)->KillTree();
  // ping would run for about 59 seconds by itself, so an end within 10 seconds comes from the
  // kill.
  EXPECT_TRUE(Eventually([&] { return pump.Done(); }, std::chrono::milliseconds(10000)));
  if (!pump.Done()) (*child)->StopOutput();  // never leave the pump hanging
  ASSERT_TRUE((*child)->WaitExit().has_value());
  (*child)->KillTree();  // again: taskkill finds nothing, and that is fine
  (*child)->Reap();
  (*child)->KillTree();  // after the reap: does nothing
}

TEST(WindowsProcessTest, StopOutputEndsThePumpWhileThePipesStayOpen) {
  auto child = platform::ChildProcess::Start(Shell("ping -n 60 127.0.0.1"));
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  Pump pump(**child, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (*child)->StopOutput();
  // Checked before KillTree, while ping still holds the pipes; after the kill, the pump could end
  // simply because they closed.
  EXPECT_TRUE(Eventually([&] { return pump.Done(); }, std::chrono::milliseconds(5000)));
  (*child)->KillTree();
  ASSERT_TRUE((*child)->WaitExit().has_value());
  Output got = pump.Finish();
  EXPECT_EQ(got.out, "");  // not wanted: counted, not kept
  (*child)->Reap();
}

TEST(WindowsProcessTest, AProgramThatCannotStartIsAnError) {
  platform::ChildSpec launch;
  launch.path = "C:\\no\\such\\program.exe";
  launch.argv = {launch.path};
  auto child = platform::ChildProcess::Start(launch);
  // Start itself reports the failure, so there is no child to pump, wait for or reap. Only the
  // prefix is compared, leaving the system's own wording open.
  ASSERT_FALSE(child.has_value());
  EXPECT_TRUE(child.error().Text().starts_with("exec: \"C:\\no\\such\\program.exe\": ")) << child.error().Text();
}

}  // namespace
