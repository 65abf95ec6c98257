// Programs found on %PATH% with %PATHEXT%, never in the working folder by a
// bare name; the shell is cmd.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/testsupport.h"
#include "unit/platform/windows_scratch.h"

namespace {

using testsupport::ScopedEnv;
using windows_test::Scratch;

TEST(WindowsLookPathTest, PathAndPathExt) {
  Scratch bin, work;
  for (const char* f : {"tool.exe", "script.cmd", "notes.txt", "both.com", "both.exe"}) {
    ASSERT_TRUE(platform::WriteFileAtomic(bin / f, "x", ".w-").has_value());
  }
  ASSERT_TRUE(platform::MkdirAll(bin / "folder.exe", 0700).has_value());
  ASSERT_TRUE(platform::WriteFileAtomic(work / "local.exe", "x", ".w-").has_value());
  ScopedEnv path("PATH", "relative\\bin;\"" + bin.str() + "\";" + work.str() + "\\missing");
  ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD");
  // The working folder holds local.exe: Windows' own search would find it there.
  const std::string wd = platform::WorkingDir().value();
  ASSERT_TRUE(::SetCurrentDirectoryW(platform::win32::Widen(work.str()).c_str()));
  struct Back {
    std::string wd;
    ~Back() { ::SetCurrentDirectoryW(platform::win32::Widen(wd).c_str()); }
  } back{wd};

  const struct {
    std::string program;
    std::optional<std::string> want;
  } cases[] = {
      {"tool", bin / "tool.exe"},
      {"tool.exe", bin / "tool.exe"},
      {"script", bin / "script.cmd"},
      {"both", bin / "both.com"},  // in the order of %PATHEXT%
      {"notes", std::nullopt},
      {"notes.txt", std::nullopt},  // not a program's extension
      {"folder", std::nullopt},     // a folder is no program
      {"local", std::nullopt},      // in the working folder only
      {bin / "tool", bin / "tool.exe"},
      {work / "local.exe", work / "local.exe"},
      {work / "none", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = platform::LookPath(c.program);
    if (c.want) {
      ASSERT_TRUE(found.has_value()) << c.program << ": " << found.error().Text();
      EXPECT_EQ(platform::ToLowerUnicode(*found), platform::ToLowerUnicode(*c.want)) << c.program;
    } else {
      EXPECT_FALSE(found.has_value()) << c.program << " found as " << *found;
    }
  }
  EXPECT_EQ(platform::LookPath("notes").error().Text(), "exec: \"notes\": executable file not found in %PATH%");

  ScopedEnv onlyCmd("PATHEXT", ".cmd");
  EXPECT_FALSE(platform::LookPath("tool").has_value());
  EXPECT_TRUE(platform::LookPath("script").has_value());
}

TEST(WindowsLookPathTest, TheShellIsCmd) {
  EXPECT_EQ(platform::ToLowerUnicode(platform::Base(platform::ShellPath())), "cmd.exe");
  const auto args = platform::ShellArgs("echo \"a b\" & ver");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[1], "/d");
  EXPECT_EQ(args[2], "/s");
  EXPECT_EQ(args[3], "/c");
  EXPECT_EQ(args[4], "echo \"a b\" & ver");  // the text unchanged
}

}  // namespace
