// Describing processes where Linux has its own ways: a running executable
// replaced on disk (its /proc link then reads "... (deleted)"), and a process
// whose first thread has exited while another runs on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "instance/internal.h"
#include "platform/paths.h"
#include "support/testsupport.h"
#include "unit/instance/fixtures.h"

namespace {

using namespace std::chrono_literals;
using instancetest::kPortHolder;

TEST(InspectProcess, ExecutableReplacedOnDiskKeepsItsPath) {
  testsupport::TempDir tmp;
  const std::string path = instancetest::CopyProgram(kPortHolder, tmp.path(), "prog");
  auto child = instancetest::PortHolder("idle", path);
  ASSERT_FALSE(child->FirstLine().empty()) << child->Stderr();
  auto before = instance::inspectProcess(child->Pid());
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_EQ(platform::Base(before->executable), "prog");

  // An update in place: a new file renamed over the running one.
  instancetest::CopyProgram(kPortHolder, tmp.path(), "prog.new");
  std::filesystem::rename(tmp / "prog.new", path);
  auto after = instance::inspectProcess(child->Pid());
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->executable, before->executable);
  EXPECT_TRUE(instance::sameProcess(*before, *after));

  // A file really named "... (deleted)" keeps that name.
  const std::string literal = instancetest::CopyProgram(kPortHolder, tmp.path(), "tool (deleted)");
  auto named = instancetest::PortHolder("idle", literal);
  ASSERT_FALSE(named->FirstLine().empty()) << named->Stderr();
  auto d = instance::inspectProcess(named->Pid());
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->executable, literal) << "the name was cut";
}

// A process whose first thread has exited while another still runs (and holds
// its listener): the first thread is a zombie, yet the process is there.
TEST(InspectProcess, FirstThreadExitedOthersRunning) {
  auto python = platform::LookPath("python3");
  ASSERT_TRUE(python) << python.error().Text();
  const std::string script =
      "import ctypes, os, socket, sys, threading, time\n"
      "s = socket.socket()\n"
      "s.bind(('127.0.0.1', 0))\n"
      "s.listen()\n"
      "threading.Thread(target=lambda: time.sleep(120)).start()\n"
      "print(s.getsockname()[1], os.getpid(), sys.executable, flush=True)\n"
      "ctypes.CDLL(None).pthread_exit(None)\n";
  instancetest::Child child(*python, {"python3", "-c", script});
  const std::string line = child.FirstLine();
  auto first = instancetest::ParseTwo(line.substr(0, line.rfind(' ')));
  const std::string executable = line.substr(line.rfind(' ') + 1);
  const int port = first.a, pid = first.b;
  // The first thread's own entry shows no image once it has gone.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
  })) << "the first thread did not exit";

  auto info = instance::inspectProcess(pid);
  EXPECT_TRUE(info) << info.error().Text();
  if (info) {
    EXPECT_EQ(instance::canonical(info->executable), instance::canonical(executable));
    EXPECT_FALSE(instance::waitGone(base::Context::Background(), {*info}, 0ms)) << "still present";
  }
  auto pids = instance::listenerPIDs(port);
  ASSERT_TRUE(pids) << pids.error().Text();
  EXPECT_EQ(*pids, std::vector<int>{pid});
}

}  // namespace
