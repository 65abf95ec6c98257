// A held folder on Windows: files read, replaced and appended by name through
// its handle, wherever the folder has been moved meanwhile.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/dirhandle.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "unit/platform/windows_scratch.h"

namespace {

using platform::win32::Widen;
using windows_test::Scratch;
using windows_test::Slurp;

// Covers the whole life of a file in a held folder: create, read, replace and append. Results are
// also read back by full path, so the check does not rely on the handle alone.
TEST(WindowsDirHandleTest, ReadsReplacesAndAppendsByName) {
  Scratch root;
  const std::string path = root / "数据";
  ASSERT_TRUE(platform::MkdirAll(path, 0700).has_value());
  auto dir = platform::DirHandle::Open(path);
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  const auto& d = *dir;
  EXPECT_EQ(d->Name(), path);  // the name it was opened with, for messages
  // Both sides are lowercased because Windows may report a path in a different case. An error
  // becomes "", which fails the comparison instead of ending the test.
  EXPECT_EQ(platform::ToLowerUnicode(d->CurrentPath().value_or("")), platform::ToLowerUnicode(path));

  auto written = d->WriteFileAtomic("config.json", "{\"v\":1}", ".config.json.tmp-");
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  const auto id = d->IdOf("config.json");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(d->Exists("CONFIG.JSON"));  // names compare as the file system does
  EXPECT_EQ(d->ReadFileUpTo("config.json", 100), "{\"v\":1}");
  // The limit cuts the result short without an error: the file has 7 bytes and the first 3 are
  // returned.
  EXPECT_EQ(d->ReadFileUpTo("config.json", 3), "{\"v");

  ASSERT_TRUE(d->WriteFileAtomic("config.json", "{\"v\":2}", ".config.json.tmp-").has_value());
  EXPECT_EQ(Slurp(path + "\\config.json"), "{\"v\":2}");
  EXPECT_NE(d->IdOf("config.json"), id);  // a new file replaced the old one whole
  ASSERT_TRUE(d->AppendFileOnce("audit.log", "one\n", 0600).has_value());
  ASSERT_TRUE(d->AppendFileOnce("audit.log", "two\n", 0600).has_value());
  EXPECT_EQ(Slurp(path + "\\audit.log"), "one\ntwo\n");
  EXPECT_EQ(d->Id(), platform::DirHandle::Open(path).value()->Id());
  // The two entries are config.json and audit.log. A leftover from either atomic write would raise
  // the count.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(std::filesystem::path(Widen(path)))) ++entries;
  EXPECT_EQ(entries, 2);  // no temporary file left
}

TEST(WindowsDirHandleTest, FilesFollowTheFolderWhereverItMoves) {
  if (windows_test::UnderWine()) GTEST_SKIP() << "Wine resolves a held folder by the path it was opened with";
  Scratch root;
  const std::string before = root / "数据", after = root / "moved";
  ASSERT_TRUE(platform::MkdirAll(before, 0700).has_value());
  auto dir = platform::DirHandle::Open(before);
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  const auto& d = *dir;
  ASSERT_TRUE(d->WriteFileAtomic("config.json", "{\"v\":1}", ".config.json.tmp-").has_value());
  // The id is taken before the move so that the same file can be recognised afterwards under its
  // new path.
  const auto id = d->IdOf("config.json");
  // The move happens while `d` still holds the folder open, so it also requires a handle that
  // shares delete access; otherwise Windows refuses the rename.
  ASSERT_TRUE(::MoveFileW(Widen(before).c_str(), Widen(after).c_str())) << ::GetLastError();
  EXPECT_EQ(platform::ToLowerUnicode(d->CurrentPath().value_or("")), platform::ToLowerUnicode(after));
  EXPECT_EQ(d->IdOf("config.json"), id);
  // These writes give only a bare name, so landing in the new location shows that the handle, not
  // the remembered path, decides where they go. The last check makes sure that the old folder was
  // not created again.
  ASSERT_TRUE(d->WriteFileAtomic("config.json", "{\"v\":2}", ".config.json.tmp-").has_value());
  ASSERT_TRUE(d->AppendFileOnce("audit.log", "one\n", 0600).has_value());
  EXPECT_EQ(Slurp(after + "\\config.json"), "{\"v\":2}");
  EXPECT_EQ(Slurp(after + "\\audit.log"), "one\n");
  EXPECT_FALSE(platform::Exists(before));
}

TEST(WindowsDirHandleTest, OnlyPlainNamesInsideTheFolder) {
  Scratch root;
  ASSERT_TRUE(platform::MkdirAll(root / "held", 0700).has_value());
  // A real file beside the held folder gives an escape something to hit: a read would return its
  // text and a write would change it, which the check after the loop would catch.
  ASSERT_TRUE(platform::WriteFileAtomic(root / "outside.txt", "secret", ".w-").has_value());
  auto dir = platform::DirHandle::Open(root / "held");
  ASSERT_TRUE(dir.has_value());
  const auto& d = *dir;
  // Covers parent steps with both separators, the folder itself, an empty name, a nested path, a
  // drive-relative path and an alternate data stream. Each must be refused by all four operations.
  const char* names[] = {"..\\outside.txt", "../outside.txt", "..", ".", "", "a\\b", "C:outside.txt", "x:stream"};
  for (const char* name : names) {
    EXPECT_FALSE(d->ReadFileUpTo(name, 100).has_value()) << name;
    EXPECT_FALSE(d->WriteFileAtomic(name, "x", ".t-").has_value()) << name;
    EXPECT_FALSE(d->AppendFileOnce(name, "x", 0600).has_value()) << name;
    EXPECT_FALSE(d->Exists(name)) << name;
  }
  EXPECT_EQ(Slurp(root / "outside.txt"), "secret");

  // A valid name that is absent must fail as "does not exist", which callers can tell apart by
  // kind. The message joins the folder's opening name and the file name with a backslash.
  auto missing = d->ReadFileUpTo("missing.json", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::kFileNotExist)) << missing.error().Text();
  EXPECT_TRUE(missing.error().Text().starts_with("open " + (root / "held\\missing.json") + ": ")) << missing.error().Text();
  EXPECT_FALSE(d->Exists("missing.json"));
}

// Open accepts existing folders only. A missing one is reported with the full path in the message,
// in the same "open <path>: " form as a missing file.
TEST(WindowsDirHandleTest, OpenRefusesFilesAndMissingFolders) {
  Scratch root;
  ASSERT_TRUE(platform::WriteFileAtomic(root / "file.txt", "x", ".w-").has_value());
  EXPECT_FALSE(platform::DirHandle::Open(root / "file.txt").has_value());
  auto missing = platform::DirHandle::Open(root / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("open " + (root / "missing") + ": ")) << missing.error().Text();
}

}  // namespace
