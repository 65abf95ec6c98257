/*
 * Runs the file operations on real files in a fresh temporary folder per test, then looks at the
 * result mostly through plain system calls and the testsupport helpers, so the code under test
 * seldom vouches for itself. Failures are compared as text, in the form operation, path, reason.
 * The tests of atomic and exclusive writes end by listing the folder, because a temporary file
 * left behind is as much a failure as wrong content. Guards for the umask and the file size limit
 * change the whole process and put the old state back when their scope ends.
 */
#include "platform/fs.h"
#include "platform/dirhandle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/faults.h"
#include "support/testsupport.h"

namespace {

using testsupport::FileMode;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

using testsupport::ScopedUmask;

// A search that starts at position 0 and runs backwards can match at position 0 alone, so the rest
// of the string is not scanned.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
// The size test has to come first: the subtraction is unsigned and would wrap for a suffix longer
// than s, and compare would then throw.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Throws the value away and keeps the error, so that results of different value types fit the one
// Result<void> column of a table.
template <class T>
base::Result<void> Drop(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// Gives n repeatable bytes: 7, 138, 13 and so on. As 131 is odd, any 256 bytes in a row hold each
// byte value once, NUL and newline included, so a read that stops at NUL or translates line ends
// would show.
std::string Binary(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  return s;
}

TEST(FsTest, ReadFileReturnsExactBytes) {
  TempDir dir;
  const std::string big = Binary(200'000);  // several read buffers
  WriteFile(dir / "big", big);
  WriteFile(dir / "empty", "");
  auto r = platform::ReadFile(dir / "big");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, big);
  auto e = platform::ReadFile(dir / "empty");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, "");
}

TEST(FsTest, ErrorsReadOpPathReasonInLowerCase) {
  TempDir dir;
  const std::string missing = dir / "missing";
  WriteFile(dir / "file", "x");
  // The operations run while this table is being filled, so "file" must exist before it; the loop
  // below merely compares. The failures come from missing names and a file used as a folder, not
  // from permissions, so they are the same for root.
  struct {
    base::Result<void> result;
    std::string want;
  } cases[] = {
      {Drop(platform::ReadFile(missing)), "open " + missing + ": no such file or directory"},
      {Drop(platform::Stat(missing)), "stat " + missing + ": no such file or directory"},
      {platform::Chmod(missing, 0600), "chmod " + missing + ": no such file or directory"},
      {platform::Remove(missing), "remove " + missing + ": no such file or directory"},
      {platform::MkdirAll(dir / "file", 0700), "mkdir " + (dir / "file") + ": not a directory"},
      {Drop(platform::ReadFile(dir / "file/x")), "open " + (dir / "file/x") + ": not a directory"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.want;
    EXPECT_EQ(c.result.error().Text(), c.want);
  }
}

TEST(FsTest, StatFollowsLinks) {
  TempDir dir;
  WriteFile(dir / "f", "12345");
  // Set by chmod, since the mode a new file starts with depends on the umask.
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0640), 0);
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);

  auto f = platform::Stat(dir / "f");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->isRegular);
  EXPECT_FALSE(f->isDir);
  EXPECT_EQ(f->size, 5);
  // Permission bits alone: the raw st_mode of this file would be 0100640, with the file type in
  // it.
  EXPECT_EQ(f->mode, 0640u);

  // The link leads to "d", so the answer is the folder's type and its 0700, not those of the link.
  auto l = platform::Stat(dir / "link");
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->isDir);
  EXPECT_FALSE(l->isRegular);
  EXPECT_EQ(l->mode, 0700u);

  EXPECT_TRUE(platform::Exists(dir / "f"));
  EXPECT_TRUE(platform::Exists(dir / "link"));
  // The link itself is there, but following it leads nowhere, which counts as not existing.
  EXPECT_FALSE(platform::Exists(dir / "dangling"));
  EXPECT_FALSE(platform::Exists(dir / "missing"));
}

TEST(FsTest, ChmodAndRemove) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  // A mode that a usual umask would not leave on a new file (022 gives 0644), so the check cannot
  // pass by accident.
  ASSERT_TRUE(platform::Chmod(dir / "f", 0604).has_value());
  EXPECT_EQ(FileMode(dir / "f"), 0604u);
  ASSERT_TRUE(platform::Remove(dir / "f").has_value());
  EXPECT_FALSE(testsupport::FileExists(dir / "f"));
}

TEST(FsTest, MkdirAllCreatesParentsWithMode) {
  // With 022 the asked 0750 loses no bits, so the modes below are exact; a plain mkdir under 077
  // would give 0700.
  ScopedUmask umask(022);
  TempDir dir;
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(platform::MkdirAll(deep, 0750).has_value());
  // The parents made on the way must carry the asked mode too, not just the last folder.
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    auto st = platform::Stat(dir / p);
    ASSERT_TRUE(st.has_value()) << p;
    EXPECT_TRUE(st->isDir) << p;
    EXPECT_EQ(st->mode, 0750u) << p;
  }
  // Existing directories are fine and keep their mode.
  ASSERT_TRUE(platform::MkdirAll(deep, 0700).has_value());
  EXPECT_EQ(FileMode(deep), 0750u);
  // A trailing slash must not count as one more, empty folder name. It is tried on a path that
  // exists and then on a new one.
  ASSERT_TRUE(platform::MkdirAll(dir / "a/b/c/", 0700).has_value());
  ASSERT_TRUE(platform::MkdirAll(dir / "x/y/", 0700).has_value());
  EXPECT_EQ(FileMode(dir / "x/y"), 0700u);
}

TEST(FsTest, MkdirAllRefusesAFileInTheWay) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  auto r = platform::MkdirAll(dir / "file/sub/deeper", 0700);
  ASSERT_FALSE(r.has_value());
  // Just the start is compared, so the error may name the file in the way or a path below it.
  EXPECT_TRUE(StartsWith(r.error().Text(), "mkdir " + (dir / "file"))) << r.error().Text();
  EXPECT_TRUE(EndsWith(r.error().Text(), ": not a directory")) << r.error().Text();
  EXPECT_EQ(ReadFile(dir / "file"), "x");
}

TEST(FsTest, WriteFileAtomicCreatesAndReplaces) {
  TempDir dir;
  const std::string path = dir / "state.json";
  ASSERT_TRUE(platform::WriteFileAtomic(path, "first", ".state-").has_value());
  EXPECT_EQ(ReadFile(path), "first");
  EXPECT_EQ(FileMode(path), 0600u);

  // Widened on purpose: the next save must bring 0600 back, which shows that the mode of the
  // replaced file is not carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::string big = Binary(1 << 20);
  ASSERT_TRUE(platform::WriteFileAtomic(path, big, ".state-").has_value());
  EXPECT_EQ(ReadFile(path), big);
  EXPECT_EQ(FileMode(path), 0600u);

  ASSERT_TRUE(platform::WriteFileAtomic(path, "", ".state-").has_value());
  EXPECT_EQ(ReadFile(path), "");
  // After three saves the target is the sole entry.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(FsTest, WriteFileAtomicModeIsOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  // Mask 0 would let a careless mode through unnarrowed, while 0777 would strip 0600 down to 0 at
  // creation, so the mode cannot rest on the create call alone. The folder is made before the
  // loop, as under 0777 it would be made without any access bits. The names use the decimal value:
  // f0, f18, f511.
  for (mode_t m : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    ScopedUmask umask(m);
    const std::string path = dir / ("f" + std::to_string(m));
    ASSERT_TRUE(platform::WriteFileAtomic(path, "data", "tmp-").has_value()) << m;
    EXPECT_EQ(FileMode(path), 0600u) << "umask " << m;
  }
}

TEST(FsTest, WriteFileAtomicLeavesNothingBehindWhenRenameFails) {
  TempDir dir;
  // A directory cannot be replaced by a file, not even by root.
  const std::string target = dir / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  WriteFile(target + "/inside", "keep");

  auto r = platform::WriteFileAtomic(target, "new", ".target-");
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().Text();
  // "rename <temp> <target>: is a directory", the temp file beside the target.
  EXPECT_TRUE(StartsWith(text, "rename " + (dir / ".target-"))) << text;
  // The space in front of the target checks that it stands as a whole second path after the
  // temporary one.
  EXPECT_TRUE(EndsWith(text, " " + target + ": is a directory")) << text;
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(ReadFile(target + "/inside"), "keep");
}

TEST(FsTest, WriteFileAtomicFailsCleanlyWithoutAUsableFolder) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  // In both cases the folder of the target is unusable. The temporary file belongs in that folder,
  // so the failure shows when it is opened, before there is anything to rename.
  struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir / "missing/state", "no such file or directory"},
      {dir / "file/state", "not a directory"},
  };
  for (const auto& c : cases) {
    auto r = platform::WriteFileAtomic(c.path, "data", "tmp-");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(StartsWith(r.error().Text(), "open ")) << r.error().Text();
    EXPECT_TRUE(EndsWith(r.error().Text(), ": " + c.reason)) << r.error().Text();
  }
  // The missing folder was not created on the way, and the file is still the one entry.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"file"});
}

// Caps the size of files this process may write (root included) and keeps the
// resulting SIGXFSZ from killing the test.
class ScopedFileSizeLimit {
 public:
  // Lowers the soft limit and keeps the hard one, because a process without privileges may raise
  // its soft limit again only up to the hard one. The old limit is read first, as the destructor
  // needs it.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Ignored before the limit is in force. A write past the limit then fails with EFBIG, which
    // the caller sees as an ordinary error.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  // The limit goes back before the handler, so at no point does the low limit meet the default
  // action, which ends the process.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  // To be checked before use: without the limit the write under test would succeed and prove
  // nothing.
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
  bool ok_ = false;
};

TEST(FsTest, WriteFileAtomicRemovesTempFileWhenWriteFails) {
  TempDir dir;
  const std::string path = dir / "state";
  WriteFile(path, "old");
  // Declared outside the block so that the limit is gone before the checks below run and report.
  base::Result<void> r;
  {
    // 4096 bytes against a content of 65536: the write gets part of the way and then fails, so
    // there is a partly filled temporary file to remove.
    ScopedFileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    r = platform::WriteFileAtomic(path, std::string(64 * 1024, 'n'), ".state-");
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(StartsWith(r.error().Text(), "write " + (dir / ".state-"))) << r.error().Text();
  EXPECT_TRUE(EndsWith(r.error().Text(), ": file too large")) << r.error().Text();
  // The rename is never reached, so the old content stands.
  EXPECT_EQ(ReadFile(path), "old");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state"});
}

TEST(FsTest, WriteFileAtomicReadersSeeOldOrNewNeverAMix) {
  TempDir dir;
  const std::string path = dir / "state";
  // Different letters and different lengths, so a mix of the two, or a shortened one, equals
  // neither.
  const std::string a(256 * 1024, 'a'), b(300 * 1024, 'b');
  ASSERT_TRUE(platform::WriteFileAtomic(path, a, ".state-").has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto got = platform::ReadFile(path);
      // A read that fails counts as torn as well: the name must lead to a whole file at every
      // moment of a replacement.
      if (!got || (*got != a && *got != b)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // The file starts as a and i = 0 writes b, so each of the 40 saves really changes the content.
    ASSERT_TRUE(platform::WriteFileAtomic(path, i % 2 ? a : b, ".state-").has_value());
  }
  // Make sure the reader actually overlapped some writes.
  testsupport::Eventually([&] { return reads.load() >= 10; });
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GE(reads.load(), 10);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state"});
}

// What a start may remove after a killed save: only old regular files that
// carry the prefix and exactly the 12 lowercase hex digits of a temporary name.
TEST(FsTest, RemoveStaleTempFilesTakesOnlyOldTempFiles) {
  TempDir dir;
  WriteFile(dir / "config.json", "{}");
  struct Entry {
    const char* name;
    enum Kind { kFile, kFolder, kLink } kind;
    int ageMinutes;
    bool removed;
  };
  // The limit used below is ten minutes. Ages of 11 and 9 lie a minute to either side, which
  // leaves room for a slow run.
  const Entry entries[] = {
      {".config-0123456789ab", Entry::kFile, 11, true},
      {".config-ffffffffffff", Entry::kFile, 60 * 24, true},
      {".config-00000000000a", Entry::kFile, 9, false},        // young: a save may be writing it
      {".config-0123456789AB", Entry::kFile, 11, false},       // not a name the writer makes
      {".config-0123456789a", Entry::kFile, 11, false},        // one digit short
      {".config-0123456789abc", Entry::kFile, 11, false},      // one digit more
      {".config-0123456789ag", Entry::kFile, 11, false},       // not hex
      {".oauth-state-0123456789ab", Entry::kFile, 11, false},  // another prefix
      {"config.json", Entry::kFile, 11, false},
      {".config-aaaaaaaaaaaa", Entry::kFolder, 11, false},
      {".config-bbbbbbbbbbbb", Entry::kLink, 11, false},  // a link is never ours
  };
  for (const auto& e : entries) {
    const std::string path = dir / e.name;
    // config.json already has its content; writing "partial" over it would spoil the check of the
    // link's target at the end.
    if (e.kind == Entry::kFile && std::string(e.name) != "config.json") WriteFile(path, "partial");
    if (e.kind == Entry::kFolder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    if (e.kind == Entry::kLink) {
      ASSERT_EQ(::symlink((dir / "config.json").c_str(), path.c_str()), 0);
    }
    ASSERT_TRUE(testsupport::Backdate(path, std::chrono::minutes(e.ageMinutes))) << e.name;
  }

  // The two counted are the first two entries, the sole ones with removed set.
  EXPECT_EQ(platform::RemoveStaleTempFiles(dir.path(), ".config-", std::chrono::minutes(10)), 2);
  for (const auto& e : entries) {
    struct stat st;
    // lstat looks at the entry itself, so the link is judged by its own presence and not by its
    // target's.
    EXPECT_EQ(::lstat((dir / e.name).c_str(), &st) != 0, e.removed) << e.name;
  }
  EXPECT_EQ(ReadFile(dir / "config.json"), "{}");  // the link's target stays
  // A folder that is not there means nothing to remove, not an error.
  EXPECT_EQ(platform::RemoveStaleTempFiles(dir / "missing", ".config-", std::chrono::minutes(10)), 0);
}

TEST(FsTest, CreateFileExclusiveFirstWriterWins) {
  // Under this mask a plain create would turn 0644 into 0600.
  ScopedUmask umask(077);
  TempDir dir;
  const std::string path = dir / "lock";
  // The result answers two questions: an error means the operation failed, and the bool says
  // whether this call made the file. Coming second is a normal false, as the next call shows.
  auto first = platform::CreateFileExclusive(path, "one", 0644);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(*first);
  EXPECT_EQ(ReadFile(path), "one");
  EXPECT_EQ(FileMode(path), 0644u);  // the asked mode, not narrowed by the umask

  auto second = platform::CreateFileExclusive(path, "two", 0600);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(ReadFile(path), "one");
  EXPECT_EQ(FileMode(path), 0644u);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"lock"});
}

TEST(FsTest, CreateFileExclusiveRaceHasOneWinner) {
  TempDir dir;
  const std::string path = dir / "key";
  constexpr int kWriters = 8;
  // One slot per writer: -1 not reported, 0 lost, 1 won, 2 failed. Each thread writes its own int,
  // so no lock is needed; the packed bits of vector<bool> would share memory.
  std::vector<int> won(kWriters, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      // Each writer repeats its own letter 1000 times, so the content tells who won and a mix of
      // two writers would show.
      auto r = platform::CreateFileExclusive(path, std::string(1000, static_cast<char>('A' + i)), 0600);
      won[i] = r ? (*r ? 1 : 0) : 2;
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0, winner = -1;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_NE(won[i], 2) << "writer " << i << " failed";
    if (won[i] == 1) {
      ++winners;
      winner = i;
    }
  }
  ASSERT_EQ(winners, 1);
  EXPECT_EQ(ReadFile(path), std::string(1000, static_cast<char>('A' + winner)));
  // The seven losers must leave no temporary files either.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"key"});
}

TEST(FsTest, CreateFileExclusiveFailsWithoutAFolder) {
  TempDir dir;
  auto r = platform::CreateFileExclusive(dir / "missing/key", "x", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(EndsWith(r.error().Text(), ": no such file or directory")) << r.error().Text();
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

}  // namespace

// Appends through a held folder keep the file open between records; whatever
// happens to the name in between, each record lands in the file the name
// leads to at that moment.
TEST(FsTest, AppendsThroughAHeldFolderFollowTheName) {
  TempDir t;
  auto dir = platform::DirHandle::Open(t.path());
  ASSERT_TRUE(dir);
  // A failed ASSERT returns from this lambda alone; the test goes on, and the content checks after
  // it fail in turn.
  auto append = [&](const std::string& line) { ASSERT_TRUE((*dir)->AppendFileOnce("log", line, 0600)); };
  append("1\n");
  append("2\n");
  EXPECT_EQ(ReadFile(t / "log"), "1\n2\n");
  EXPECT_EQ(FileMode(t / "log"), 0600u);

  // An append that trusted the file it kept open would put the third record into log.old.
  ASSERT_EQ(::rename((t / "log").c_str(), (t / "log.old").c_str()), 0);  // rotated
  append("3\n");
  EXPECT_EQ(ReadFile(t / "log.old"), "1\n2\n");
  EXPECT_EQ(ReadFile(t / "log"), "3\n");

  // The file kept open now has no name. A write to it would still succeed, and the record would be
  // lost without an error.
  ASSERT_EQ(::unlink((t / "log").c_str()), 0);  // removed
  append("4\n");
  EXPECT_EQ(ReadFile(t / "log"), "4\n");

  // The name exists again but leads to another file, so a check that the name is present would not
  // notice. The content "x" must be kept and added to.
  WriteFile(t / "other", "x\n");  // replaced by another file
  ASSERT_EQ(::rename((t / "other").c_str(), (t / "log").c_str()), 0);
  append("5\n");
  EXPECT_EQ(ReadFile(t / "log"), "x\n5\n");

  // Another name in the same folder gets its own file.
  ASSERT_TRUE((*dir)->AppendFileOnce("second", "a\n", 0600));
  // Back to the first name after another one was used: the record must not land in "second".
  append("6\n");
  EXPECT_EQ(ReadFile(t / "second"), "a\n");
  EXPECT_EQ(ReadFile(t / "log"), "x\n5\n6\n");
}
