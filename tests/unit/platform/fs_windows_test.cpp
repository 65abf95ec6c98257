// The state-file operations on Windows: whole replacement, first writer wins,
// appends that never interleave, owner-only temporary folders, and removal
// that never follows a link.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/win32/wide.h"
#include "unit/platform/windows_scratch.h"

namespace {

namespace fs = std::filesystem;
using platform::win32::Narrow;
using platform::win32::Widen;
using windows_test::Scratch;
using windows_test::Slurp;
using windows_test::UnderWine;

// A set, because the order in which a folder is listed is not fixed. Names pass through wide
// strings both ways, so those outside the ANSI code page survive.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(fs::path(Widen(dir)))) out.insert(Narrow(e.path().filename().wstring()));
  return out;
}

TEST(WindowsFsTest, ReadsWholeLimitedAndTail) {
  Scratch dir;
  // A name outside ASCII, which comes out wrong if its UTF-8 bytes reach a call that expects the
  // ANSI code page.
  const std::string f = dir / "数据.txt";
  ASSERT_TRUE(platform::WriteFileAtomic(f, "0123456789", ".tmp-").has_value());
  EXPECT_EQ(platform::ReadFile(f), "0123456789");
  // The limit counts from the front and the tail from the end. A tail longer than the file gives
  // the whole file, not an error.
  EXPECT_EQ(platform::ReadFileUpTo(f, 4), "0123");
  EXPECT_EQ(platform::ReadFileTail(f, 3), "789");
  EXPECT_EQ(platform::ReadFileTail(f, 100), "0123456789");

  auto missing = platform::ReadFileUpTo(dir / "missing.txt", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::kFileNotExist));
  EXPECT_TRUE(missing.error().Text().starts_with("open " + (dir / "missing.txt") + ": ")) << missing.error().Text();
  // Windows has separate error codes for a missing file and a missing folder on the way; both must
  // count as kFileNotExist.
  EXPECT_TRUE(platform::ReadFileTail(dir / "no\\such\\dir.txt", 1).error().Is(platform::kFileNotExist));
  // The length of 6 keeps the NUL inside the string. Handed on as a C string, the path would be
  // cut to C:\x and another file would be opened, so it has to be refused.
  EXPECT_FALSE(platform::ReadFile(std::string("C:\\x\0y", 6)).has_value());
}

TEST(WindowsFsTest, AtomicReplaceLeavesOnlyTheNewFile) {
  Scratch dir;
  const std::string f = dir / "config.json";
  ASSERT_TRUE(platform::WriteFileAtomic(f, "old", ".config.json.tmp-").has_value());
  ASSERT_TRUE(platform::WriteFileAtomic(f, "new and longer", ".config.json.tmp-").has_value());
  EXPECT_EQ(Slurp(f), "new and longer");
  EXPECT_EQ(Names(dir.str()), std::set<std::string>{"config.json"});

  // The temporary file belongs beside the target, so a missing folder already fails at the open.
  auto intoMissing = platform::WriteFileAtomic(dir / "gone\\config.json", "x", ".tmp-");
  ASSERT_FALSE(intoMissing.has_value());
  EXPECT_TRUE(intoMissing.error().Text().starts_with("open ")) << intoMissing.error().Text();
}

TEST(WindowsFsTest, CreateExclusiveLetsTheFirstWriterWin) {
  Scratch dir;
  const std::string f = dir / "secretstore.key";
  EXPECT_EQ(platform::CreateFileExclusive(f, "first", 0600), true);
  // The loser gets false as a normal answer, and neither its content nor a temporary file stays
  // behind.
  EXPECT_EQ(platform::CreateFileExclusive(f, "second", 0600), false);
  EXPECT_EQ(Slurp(f), "first");
  EXPECT_EQ(Names(dir.str()), std::set<std::string>{"secretstore.key"});
}

TEST(WindowsFsTest, ConcurrentAppendsStayWholeRecords) {
  Scratch dir;
  const std::string f = dir / "audit.log";
  constexpr int kThreads = 4, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // The padding runs from 100 to 400 bytes by i and its letter depends on t. The check can
        // therefore rebuild the whole record from the two numbers at its start.
        std::string record = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
                             std::string(100 + (i % 7) * 50, 'a' + t) + "\"}\n";
        ASSERT_TRUE(platform::AppendFileOnce(f, record, 0600).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(Slurp(f));
  std::set<std::pair<int, int>> seen;
  // Two records written into each other break the pattern at the start of a line or the padding at
  // its end.
  for (std::string line; std::getline(lines, line);) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"t\":%d,\"i\":%d,", &t, &i), 2) << line.substr(0, 40);
    const std::string pad = "\"pad\":\"" + std::string(100 + (i % 7) * 50, 'a' + t) + "\"}";
    EXPECT_TRUE(line.ends_with(pad)) << "record " << t << "/" << i << " broken";
    seen.insert({t, i});
  }
  // A lost record leaves the set short of 800.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

TEST(WindowsFsTest, StatMkdirAllChmodAndRemove) {
  Scratch dir;
  const std::string deep = dir / "a\\b\\c";
  ASSERT_TRUE(platform::MkdirAll(deep, 0700).has_value());
  ASSERT_TRUE(platform::MkdirAll(deep, 0700).has_value());  // already there
  auto st = platform::Stat(deep);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->isDir);
  EXPECT_FALSE(st->isRegular);

  const std::string f = dir / "a\\f.txt";
  ASSERT_TRUE(platform::WriteFileAtomic(f, "12345", ".tmp-").has_value());
  st = platform::Stat(f);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->isRegular);
  EXPECT_EQ(st->size, 5);
  // Of a mode, Windows keeps the read-only attribute alone: writable reads back as 0666 and
  // read-only as 0444. So 0400 below comes back as 0444, and 0600 as 0666.
  EXPECT_EQ(st->mode, 0666u);
  ASSERT_TRUE(platform::Chmod(f, 0400).has_value());
  EXPECT_EQ(platform::Stat(f)->mode, 0444u);
  ASSERT_TRUE(platform::Chmod(f, 0600).has_value());
  EXPECT_EQ(platform::Stat(f)->mode, 0666u);

  EXPECT_FALSE(platform::MkdirAll(f, 0700).has_value());  // a file is in the way
  EXPECT_TRUE(platform::Exists(f));
  ASSERT_TRUE(platform::Remove(f).has_value());
  EXPECT_FALSE(platform::Exists(f));
  // Removing what is gone is an error here, unlike with RemoveAll, which accepts a missing path.
  EXPECT_FALSE(platform::Remove(f).has_value());
  EXPECT_FALSE(platform::Stat(dir / "missing").has_value());
}

// Moves the last write time of a file into the past. The handle asks for the right to write
// attributes, which is what SetFileTime needs, and not for access to the content.
void Backdate(const std::string& path, std::chrono::minutes age) {
  HANDLE h = ::CreateFileW(Widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  // FILETIME comes as two 32-bit halves. They are joined so that the subtraction can borrow from
  // the upper one.
  ULARGE_INTEGER t{};
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  // The unit is 100 nanoseconds, 10,000,000 to the second. 30 minutes are 18,000,000,000 units,
  // more than 32 bits hold, hence the 64-bit factors.
  t.QuadPart -= static_cast<uint64_t>(age.count()) * 60 * 10'000'000ull;
  FILETIME then{t.LowPart, t.HighPart};
  // The two null pointers leave the creation and access times as they are.
  EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &then));
  ::CloseHandle(h);
}

TEST(WindowsFsTest, StaleTemporaryFilesAreRemovedYoungOnesKept) {
  Scratch dir;
  const std::string prefix = ".config.json.tmp-";
  const struct {
    std::string name;
    int minutesOld;
    bool removed;
  } cases[] = {
      {prefix + "0123456789ab", 30, true},
      {prefix + "0123456789ac", 1, false},      // may be another instance's save
      {prefix + "0123456789ag", 30, false},     // not what a save names its file
      {prefix + "0123456789a", 30, false},      // too short
      {"config.json", 30, false},
  };
  for (const auto& c : cases) {
    // Saved with another prefix, so the temporary names of these saves cannot be mistaken for the
    // ones under test.
    ASSERT_TRUE(platform::WriteFileAtomic(dir / c.name, "x", ".w-").has_value());
    Backdate(dir / c.name, std::chrono::minutes(c.minutesOld));
  }
  EXPECT_EQ(platform::RemoveStaleTempFiles(dir.str(), prefix, std::chrono::minutes(10)), 1);
  for (const auto& c : cases) EXPECT_EQ(platform::Exists(dir / c.name), !c.removed) << c.name;
  EXPECT_EQ(platform::RemoveStaleTempFiles(dir / "missing", prefix, std::chrono::minutes(10)), 0);
}

TEST(WindowsFsTest, PrivateTempDirIsTheUsersAlone) {
  auto made = platform::MakePrivateTempDir("veldrin-private-");
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_TRUE(platform::Base(*made).starts_with("veldrin-private-"));
  EXPECT_TRUE(platform::Stat(*made)->isDir);

  // The folder is removed inside this branch because GTEST_SKIP leaves the test at once.
  if (UnderWine()) {
    // Wine keeps no access rules on files: it makes them up from the Unix mode.
    ASSERT_TRUE(platform::RemoveAll(*made).has_value());
    GTEST_SKIP() << "Wine does not keep a folder's access rules; made and removed only";
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // dacl points into the block returned as sd. Just sd is freed, and dacl must not be read after
  // that.
  ASSERT_EQ(::GetNamedSecurityInfoW(Widen(*made).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits from the temporary folder";
  // A null list would not mean "no one": Windows then grants everyone full access. So the pointer
  // is checked before the entries are counted.
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  ::LocalFree(sd);
  ASSERT_TRUE(platform::RemoveAll(*made).has_value());
  EXPECT_FALSE(platform::Exists(*made));
}

TEST(WindowsFsTest, RemoveAllTakesReadOnlyFilesAndNeverFollowsLinks) {
  Scratch dir;
  const std::string tree = dir / "tree", outside = dir / "outside";
  ASSERT_TRUE(platform::MkdirAll(tree + "\\sub", 0700).has_value());
  ASSERT_TRUE(platform::MkdirAll(outside, 0700).has_value());
  ASSERT_TRUE(platform::WriteFileAtomic(tree + "\\sub\\ro.txt", "x", ".w-").has_value());
  // A plain DeleteFileW refuses a read-only file, so RemoveAll has to get past the attribute.
  ASSERT_TRUE(platform::Chmod(tree + "\\sub\\ro.txt", 0400).has_value());
  ASSERT_TRUE(platform::WriteFileAtomic(outside + "\\keep.txt", "keep", ".w-").has_value());
  // Making links may be forbidden to this user. The test then goes on without one, and linked
  // merely decides the failure message below.
  const bool linked = ::CreateSymbolicLinkW(Widen(tree + "\\link").c_str(), Widen(outside).c_str(),
                                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);

  ASSERT_TRUE(platform::RemoveAll(tree).has_value());
  EXPECT_FALSE(platform::Exists(tree));
  EXPECT_EQ(Slurp(outside + "\\keep.txt"), "keep") << (linked ? "the link was followed" : "");
  EXPECT_TRUE(platform::RemoveAll(dir / "missing").has_value());
  // An empty path is refused, although a missing one is fine.
  EXPECT_FALSE(platform::RemoveAll("").has_value());
}

}  // namespace
