#include "platform/rootdir.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/dirhandle.h"
#include "support/testsupport.h"

namespace {

using platform::FileInfo;
using platform::FileType;
using platform::RootDir;
using platform::WalkStep;
using testsupport::FileExists;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

constexpr const char* kEscapes = "path escapes from parent";
constexpr const char* kLoop = "too many levels of symbolic links";
constexpr const char* kInvalid = "invalid argument";
constexpr const char* kTooLong = "file name too long";
constexpr const char* kNoEntry = "no such file or directory";
constexpr const char* kSecret = "TOP SECRET";

using testsupport::ScopedUmask;

template <class T>
base::Result<void> Drop(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

void Link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at << " -> " << target;
}

// Everything below dir, without following links: name -> kind and content.
// Directories named in `skip` (relative to dir) are left out with their contents.
std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& skip = "") {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (!skip.empty() && rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) out[rel] = "l:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "d";
    else if (it->is_regular_file()) out[rel] = "f:" + ReadFile(it->path().string());
    else out[rel] = "o";
  }
  return out;
}

// A root "work" inside a scratch folder T, with things outside it to aim at:
//   T/outside/secret, T/outside/sub/   the target of the escapes
//   T/work_evil/f                      a sibling sharing the root's name as prefix
// and inside the root:
//   inside.txt, dir/inner.txt, deep/
//   abs -> T/outside, absfile -> T/outside/secret, dangle -> T/outside/new
//   up -> ../outside, upfile -> ../outside/secret, updangle -> ../outside/new
//   deep/up2 -> ../../outside, dir/out -> T/outside, evil -> ../work_evil
//   back -> ../work/inside.txt (leaves and comes back), null -> /dev/null
//   loopa -> loopb -> loopa
//   sib -> dir/inner.txt, dir/upin -> ../inside.txt, dirlink -> dir (all inside)
struct Layout {
  TempDir tmp;
  std::string T = tmp.path();
  std::string work = T + "/work";
  std::unique_ptr<RootDir> root;

  Layout() {
    fs::create_directories(T + "/outside/sub");
    WriteFile(T + "/outside/secret", kSecret);
    fs::create_directories(T + "/work_evil");
    WriteFile(T + "/work_evil/f", "evil");
    fs::create_directories(work + "/dir");
    fs::create_directories(work + "/deep");
    WriteFile(work + "/inside.txt", "inside");
    WriteFile(work + "/dir/inner.txt", "inner");
    Link(T + "/outside", work + "/abs");
    Link(T + "/outside/secret", work + "/absfile");
    Link(T + "/outside/new", work + "/dangle");
    Link("../outside", work + "/up");
    Link("../outside/secret", work + "/upfile");
    Link("../outside/new", work + "/updangle");
    Link("../../outside", work + "/deep/up2");
    Link(T + "/outside", work + "/dir/out");
    Link("../work_evil", work + "/evil");
    Link("../work/inside.txt", work + "/back");
    Link("/dev/null", work + "/null");
    Link("loopb", work + "/loopa");
    Link("loopa", work + "/loopb");
    Link("dir/inner.txt", work + "/sib");
    Link("../inside.txt", work + "/dir/upin");
    Link("dir", work + "/dirlink");
    auto r = RootDir::Open(work);
    if (r) root = std::move(*r);
    else ADD_FAILURE() << r.error().Text();
  }

  std::map<std::string, std::string> Outside() const { return Snapshot(T, "work"); }
};

// ---- Escapes ----

struct Op {
  const char* name;
  // Whether the operation resolves a link in the last element (those that do
  // not act on the link itself, which lies inside the root).
  bool followsFinal;
  std::function<base::Result<void>(RootDir&, const std::string&)> run;
  // A path inside the layout on which the operation succeeds.
  std::string control;
};

const std::vector<Op>& Ops() {
  static const std::vector<Op> ops = {
      {"OpenRead", true, [](RootDir& r, const std::string& p) -> base::Result<void> {
         auto f = r.OpenRead(p);
         if (!f) return base::Fail(f.error());
         return Drop((*f)->Read(100));
       }, "inside.txt"},
      {"Create", true, [](RootDir& r, const std::string& p) -> base::Result<void> {
         auto f = r.Create(p, 0644);
         if (!f) return base::Fail(f.error());
         return (*f)->Write("PWNED");
       }, "fresh"},
      {"CreateExclusive", false, [](RootDir& r, const std::string& p) -> base::Result<void> {
         auto f = r.CreateExclusive(p, 0644);
         if (!f) return base::Fail(f.error());
         return (*f)->Write("PWNED");
       }, "fresh"},
      {"Append", true, [](RootDir& r, const std::string& p) -> base::Result<void> {
         auto f = r.Append(p, 0644);
         if (!f) return base::Fail(f.error());
         return (*f)->Write("PWNED");
       }, "inside.txt"},
      {"Mkdir", false, [](RootDir& r, const std::string& p) { return r.Mkdir(p, 0755); }, "fresh"},
      {"MkdirAll", true, [](RootDir& r, const std::string& p) { return r.MkdirAll(p, 0755); }, "fresh/a/b"},
      {"Stat", true, [](RootDir& r, const std::string& p) { return Drop(r.Stat(p)); }, "dir"},
      {"Lstat", false, [](RootDir& r, const std::string& p) { return Drop(r.Lstat(p)); }, "abs"},
      {"ReadDir", true, [](RootDir& r, const std::string& p) { return Drop(r.ReadDir(p)); }, "dir"},
      {"ReadDirNames", true, [](RootDir& r, const std::string& p) { return Drop(r.ReadDirNames(p)); }, "dir"},
      {"RenameFrom", false, [](RootDir& r, const std::string& p) { return r.Rename(p, "moved", false); }, "dir/inner.txt"},
      {"RenameTo", false, [](RootDir& r, const std::string& p) { return r.Rename("inside.txt", p, false); }, "dir/renamed"},
      {"Remove", false, [](RootDir& r, const std::string& p) { return r.Remove(p); }, "dir/inner.txt"},
      {"Walk", false, [](RootDir& r, const std::string& p) {
         return r.Walk(p, [](const std::string&, const FileInfo&) { return WalkStep::kContinue; }, nullptr);
       }, "dir"},
  };
  return ops;
}

// Refusals below must come from the escape handling, not from an operation
// that fails everywhere.
TEST(RootDirTest, EveryOperationWorksOnAnOrdinaryPathInside) {
  for (const Op& op : Ops()) {
    Layout l;
    ASSERT_TRUE(l.root);
    auto r = op.run(*l.root, op.control);
    EXPECT_TRUE(r.has_value()) << op.name << "(" << op.control << "): " << r.error().Text();
  }
}

struct Escape {
  const char* label;
  std::string rel;
  bool finalLink;  // the last element is a link (inside the root) leading out
  const char* error;
};

std::vector<Escape> Escapes(const std::string& T) {
  std::string longPath;
  for (int i = 0; i < 20; ++i) longPath += std::string(250, 'p') + "/";  // past PATH_MAX
  longPath += "leaf";
  return {
      {"DotDot", "../x", false, kEscapes},
      {"DotDotAfterName", "a/../../x", false, kEscapes},
      {"DotDotToOutsideFile", "../outside/secret", false, kEscapes},
      {"PrefixSibling", "../work_evil/f", false, kEscapes},
      {"AbsoluteOutside", T + "/outside/secret", false, kEscapes},
      {"AbsoluteNamingAFileInside", T + "/work/inside.txt", false, kEscapes},
      {"AbsoluteLinkDir", "abs/secret", false, kEscapes},
      {"AbsoluteLinkDirNewName", "abs/new", false, kEscapes},
      {"RelativeLinkDir", "up/secret", false, kEscapes},
      {"RelativeLinkTwoUp", "deep/up2/secret", false, kEscapes},
      {"LinkInTheMiddleOfAChain", "dir/out/n1/n2", false, kEscapes},
      {"LinkToPrefixSibling", "evil/f", false, kEscapes},
      {"AbsoluteLinkFile", "absfile", true, kEscapes},
      {"RelativeLinkFile", "upfile", true, kEscapes},
      {"AbsoluteDanglingLink", "dangle", true, kEscapes},
      {"RelativeDanglingLink", "updangle", true, kEscapes},
      {"LinkLeavingAndComingBack", "back", true, kEscapes},
      {"LinkToDevNull", "null", true, kEscapes},
      {"LinkDirWithTrailingSlash", "abs/", true, kEscapes},
      {"LoopAsLastElement", "loopa", true, kLoop},
      {"LoopInTheMiddle", "loopa/x", false, kLoop},
      // Without the check the kernel would see only "inside.txt".
      {"NulByte", std::string("inside.txt\0/../../outside/secret", 32), false, kInvalid},
      {"NameTooLong", std::string(NAME_MAX + 1, 'n'), false, kTooLong},
      {"PathTooLong", longPath, false, kTooLong},
      {"Empty", "", false, kNoEntry},
  };
}

TEST(RootDirTest, NoOperationLeavesTheRoot) {
  const size_t n = Escapes("").size();
  for (const Op& op : Ops()) {
    for (size_t i = 0; i < n; ++i) {
      Layout l;  // fresh each time, so one wrong success cannot hide the next
      ASSERT_TRUE(l.root);
      const Escape e = Escapes(l.T)[i];
      if (e.finalLink && !op.followsFinal) continue;  // acts on the link itself; see below
      const auto before = l.Outside();
      auto r = op.run(*l.root, e.rel);
      ASSERT_FALSE(r.has_value()) << op.name << " / " << e.label << " succeeded";
      EXPECT_THAT(r.error().Text(), HasSubstr(e.error)) << op.name << " / " << e.label;
      EXPECT_EQ(l.Outside(), before) << op.name << " / " << e.label << " changed something outside the root";
      EXPECT_EQ(ReadFile(l.work + "/inside.txt"), "inside") << op.name << " / " << e.label;
    }
  }
}

TEST(RootDirTest, AbsoluteSystemPathsAreRefused) {
  Layout l;
  ASSERT_TRUE(l.root);
  for (const char* p : {"/etc/passwd", "/etc", "/"}) {
    auto f = l.root->OpenRead(p);
    EXPECT_FALSE(f) << p;
    auto s = l.root->Stat(p);
    ASSERT_FALSE(s) << p;
    EXPECT_THAT(s.error().Text(), HasSubstr(kEscapes));
    EXPECT_FALSE(l.root->Lstat(p)) << p;
    EXPECT_FALSE(l.root->ReadDir(p)) << p;
  }
}

// Operations that do not resolve the last element act on a link inside the
// root, never on what it points to.
TEST(RootDirTest, OperationsOnALinkItselfStayInside) {
  Layout l;
  ASSERT_TRUE(l.root);
  const auto before = l.Outside();

  auto info = l.root->Lstat("absfile");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->type, FileType::kSymlink);
  EXPECT_EQ(info->name, "absfile");

  // Mkdir and CreateExclusive on an existing link: nothing made anywhere,
  // not even where a dangling link points.
  auto m = l.root->Mkdir("abs", 0755);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().Text(), HasSubstr("file exists"));
  for (const char* p : {"absfile", "dangle", "updangle", "null"}) {
    auto x = l.root->CreateExclusive(p, 0644);
    ASSERT_FALSE(x) << p;
    EXPECT_THAT(x.error().Text(), HasSubstr("file exists")) << p;
  }

  ASSERT_TRUE(l.root->Rename("upfile", "renamed-link", false));
  EXPECT_EQ(fs::read_symlink(l.work + "/renamed-link"), "../outside/secret");

  // Replacing a link to an outside directory replaces the link only.
  ASSERT_TRUE(l.root->Rename("dir/inner.txt", "abs", false));
  EXPECT_FALSE(fs::is_symlink(l.work + "/abs"));
  EXPECT_EQ(ReadFile(l.work + "/abs"), "inner");

  ASSERT_TRUE(l.root->Remove("absfile"));
  // "up/" names the folder behind the link, as it does to the system: that is
  // outside, so nothing goes; "up" is the link itself.
  EXPECT_FALSE(l.root->Remove("up/"));
  EXPECT_TRUE(fs::is_symlink(l.work + "/up"));
  ASSERT_TRUE(l.root->Remove("up"));
  EXPECT_FALSE(FileExists(l.work + "/absfile"));
  EXPECT_FALSE(FileExists(l.work + "/up"));

  std::vector<std::string> seen;
  ASSERT_TRUE(l.root->Walk("dir/out", [&](const std::string& p, const FileInfo& i) {
    seen.push_back(p + (i.type == FileType::kSymlink ? " (link)" : ""));
    return WalkStep::kContinue;
  }, nullptr));
  EXPECT_EQ(seen, std::vector<std::string>{"dir/out (link)"});

  EXPECT_EQ(l.Outside(), before);
}

TEST(RootDirTest, MkdirAllThroughAnOutsideLinkCreatesNothingOutside) {
  Layout l;
  ASSERT_TRUE(l.root);
  for (const char* p : {"abs/n1/n2", "up/n1", "dir/out/n1/n2", "deep/up2/n1", "dangle/n1", "evil/n1"}) {
    auto r = l.root->MkdirAll(p, 0755);
    ASSERT_FALSE(r) << p;
    EXPECT_THAT(r.error().Text(), HasSubstr(kEscapes)) << p;
  }
  EXPECT_FALSE(FileExists(l.T + "/outside/n1"));
  EXPECT_FALSE(FileExists(l.T + "/outside/new"));
  EXPECT_EQ(testsupport::ListDir(l.T + "/outside"), (std::vector<std::string>{"secret", "sub"}));
  EXPECT_EQ(testsupport::ListDir(l.T + "/work_evil"), std::vector<std::string>{"f"});
}

TEST(RootDirTest, RenameRefusesAnOutsideSourceOrDestination) {
  Layout l;
  ASSERT_TRUE(l.root);
  const auto before = l.Outside();
  const std::pair<const char*, const char*> cases[] = {
      {"inside.txt", "abs/stolen"},       // destination parent is a link to outside
      {"inside.txt", "up/stolen"},        // the same, relative
      {"inside.txt", "dir/out/stolen"},   // deeper
      {"inside.txt", "../outside/stolen"},
      {"inside.txt", "evil/f"},           // would replace a file in the prefix sibling
      {"abs/secret", "taken"},            // source outside
      {"up/secret", "taken"},
      {"../work_evil/f", "taken"},
  };
  for (const auto& [from, to] : cases) {
    for (bool noReplace : {false, true}) {
      auto r = l.root->Rename(from, to, noReplace);
      ASSERT_FALSE(r) << from << " -> " << to;
      EXPECT_THAT(r.error().Text(), HasSubstr(kEscapes)) << from << " -> " << to;
    }
  }
  EXPECT_EQ(l.Outside(), before);
  EXPECT_EQ(ReadFile(l.work + "/inside.txt"), "inside");
  EXPECT_FALSE(FileExists(l.work + "/taken"));
}

TEST(RootDirTest, TheRootItselfCannotBeRemovedOrRenamed) {
  Layout l;
  ASSERT_TRUE(l.root);
  for (const char* p : {".", "./", "dir/..", "dir/../."}) {
    EXPECT_FALSE(l.root->Remove(p)) << p;
    EXPECT_FALSE(l.root->Mkdir(p, 0755)) << p;
    EXPECT_FALSE(l.root->Rename(p, "elsewhere", false)) << p;
    EXPECT_FALSE(l.root->Rename("inside.txt", p, false)) << p;
  }
  EXPECT_TRUE(fs::is_directory(l.work));
  EXPECT_EQ(ReadFile(l.work + "/inside.txt"), "inside");
  EXPECT_FALSE(FileExists(l.work + "/elsewhere"));
  // MkdirAll of the root is the one that is fine: it exists as a directory.
  EXPECT_TRUE(l.root->MkdirAll(".", 0755));
}

// ---- Inside the root ----

TEST(RootDirTest, LinksThatStayInsideAreFollowed) {
  Layout l;
  ASSERT_TRUE(l.root);
  for (const auto& [p, want] : std::vector<std::pair<std::string, std::string>>{
           {"sib", "inner"}, {"dir/upin", "inside"}, {"dirlink/inner.txt", "inner"}, {"dirlink/upin", "inside"}}) {
    auto f = l.root->OpenRead(p);
    ASSERT_TRUE(f) << p << ": " << f.error().Text();
    auto data = (*f)->Read(100);
    ASSERT_TRUE(data) << p;
    EXPECT_EQ(*data, want) << p;
  }
  auto st = l.root->Stat("dirlink");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, FileType::kDirectory);
  auto names = l.root->ReadDir("dirlink");
  ASSERT_TRUE(names);
  std::vector<std::string> got;
  for (const auto& e : *names) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"inner.txt", "out", "upin"}));

  auto w = l.root->Create("sib", 0644);  // writes the target
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write("rewritten"));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(ReadFile(l.work + "/dir/inner.txt"), "rewritten");
  ASSERT_TRUE(l.root->MkdirAll("dirlink/made/here", 0755));
  EXPECT_TRUE(fs::is_directory(l.work + "/dir/made/here"));
}

// Writing a file drops its set-user-id and set-group-id bits, however it is
// opened for writing and through a link too; reading leaves them. (The kernel
// drops them itself for a writer that may not keep them, so this shows only
// when the tests run as root.)
TEST(RootDirTest, WritingDropsSetUserAndGroupIds) {
  struct Case {
    const char* name;
    std::string rel, file;  // what is opened, and the file it reaches
    bool append, write;
  };
  Layout l;
  ASSERT_TRUE(l.root);
  const std::vector<Case> cases = {
      {"rewritten", "inside.txt", l.work + "/inside.txt", false, true},
      {"appended", "dir/inner.txt", l.work + "/dir/inner.txt", true, true},
      {"rewritten through a link", "sib", l.work + "/dir/inner.txt", false, true},
      {"only read", "inside.txt", l.work + "/inside.txt", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(c.file.c_str(), 06755), 0);
    if (c.write) {
      auto f = c.append ? l.root->Append(c.rel, 0644) : l.root->Create(c.rel, 0644);
      ASSERT_TRUE(f) << f.error().Text();
      ASSERT_TRUE((*f)->Write("x"));
      ASSERT_TRUE((*f)->Close());
      EXPECT_EQ(FileMode(c.file), 0755u);
    } else {
      auto f = l.root->OpenRead(c.rel);
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_EQ(FileMode(c.file), 06755u);
    }
  }
}

TEST(RootDirTest, DotElementsAndTrailingSeparatorsAreCleaned) {
  Layout l;
  ASSERT_TRUE(l.root);
  auto f = l.root->OpenRead("./dir/./inner.txt");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ((*f)->Read(100).value_or("?"), "inner");
  auto st = l.root->Stat("dir/");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, FileType::kDirectory);
  EXPECT_EQ(st->name, "dir");
  auto top = l.root->Stat(".");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->type, FileType::kDirectory);
  EXPECT_EQ(top->name, "work");
  auto all = l.root->ReadDir("./");
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->empty());
  ASSERT_TRUE(l.root->Mkdir("./made//", 0755));
  EXPECT_TRUE(fs::is_directory(l.work + "/made"));
  ASSERT_TRUE(l.root->MkdirAll("a/./b/../c/", 0755));
  EXPECT_TRUE(fs::is_directory(l.work + "/a/c"));
  EXPECT_FALSE(FileExists(l.work + "/a/b"));
}

TEST(RootDirTest, FileOperationsInside) {
  ScopedUmask mask(022);
  Layout l;
  ASSERT_TRUE(l.root);
  RootDir& r = *l.root;

  auto c = r.Create("new.txt", 0640);
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Write("hello"));
  ASSERT_TRUE((*c)->Close());
  EXPECT_EQ(ReadFile(l.work + "/new.txt"), "hello");
  EXPECT_EQ(FileMode(l.work + "/new.txt"), 0640u);

  auto a = r.Append("new.txt", 0600);
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->Write(" world"));
  ASSERT_TRUE((*a)->Close());
  EXPECT_EQ(ReadFile(l.work + "/new.txt"), "hello world");
  EXPECT_EQ(FileMode(l.work + "/new.txt"), 0640u) << "perm applies to new files only";

  auto ex = r.CreateExclusive("new.txt", 0600);
  ASSERT_FALSE(ex);
  EXPECT_THAT(ex.error().Text(), HasSubstr("file exists"));
  // Not even on a link: something is there already.
  EXPECT_FALSE(r.CreateExclusive("loopa", 0600));

  auto t = r.Create("new.txt", 0600);  // truncates
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Close());
  EXPECT_EQ(ReadFile(l.work + "/new.txt"), "");

  auto rd = r.OpenRead("dir/inner.txt");
  ASSERT_TRUE(rd);
  EXPECT_EQ((*rd)->Read(3).value_or("?"), "inn");
  EXPECT_EQ((*rd)->Read(100).value_or("?"), "er");
  EXPECT_EQ((*rd)->Read(100).value_or("?"), "");
  auto fi = (*rd)->Stat();
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->size, 5);
  EXPECT_EQ(fi->name, "inner.txt");

  EXPECT_THAT(r.OpenRead("missing").error().Text(), HasSubstr(kNoEntry));
  EXPECT_FALSE(r.Create("missing/x", 0600));

  ASSERT_TRUE(r.Mkdir("m", 0750));
  EXPECT_EQ(FileMode(l.work + "/m"), 0750u);
  EXPECT_THAT(r.Mkdir("m", 0750).error().Text(), HasSubstr("file exists"));
  EXPECT_FALSE(r.Mkdir("x/y", 0750)) << "Mkdir makes one level";
  ASSERT_TRUE(r.MkdirAll("m/n/o", 0750));
  ASSERT_TRUE(r.MkdirAll("m/n/o", 0750)) << "existing directories are fine";
  EXPECT_FALSE(r.MkdirAll("inside.txt/sub", 0750)) << "a file in the way";
  EXPECT_FALSE(r.MkdirAll("inside.txt", 0750));

  // Stat follows an inside link, Lstat describes it.
  auto s = r.Stat("sib");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, FileType::kRegular);
  EXPECT_EQ(s->size, 5);
  EXPECT_EQ(s->name, "sib");
  auto ls = r.Lstat("sib");
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->type, FileType::kSymlink);

  // Renames: replace by default, refuse an existing target with noReplace.
  WriteFile(l.work + "/one", "1");
  WriteFile(l.work + "/two", "2");
  auto nr = r.Rename("one", "two", true);
  ASSERT_FALSE(nr);
  EXPECT_THAT(nr.error().Text(), HasSubstr("file exists"));
  EXPECT_EQ(ReadFile(l.work + "/one"), "1");
  EXPECT_EQ(ReadFile(l.work + "/two"), "2");
  ASSERT_TRUE(r.Rename("one", "m/n/three", true));
  ASSERT_TRUE(r.Rename("m/n/three", "two", false));
  EXPECT_EQ(ReadFile(l.work + "/two"), "1");
  EXPECT_FALSE(FileExists(l.work + "/one"));

  // Remove: a file, an empty directory, not a full one.
  ASSERT_TRUE(r.Remove("two"));
  EXPECT_FALSE(FileExists(l.work + "/two"));
  auto full = r.Remove("m/n");
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().Text(), HasSubstr("directory not empty"));
  ASSERT_TRUE(r.Remove("m/n/o"));
  EXPECT_FALSE(FileExists(l.work + "/m/n/o"));
  EXPECT_THAT(r.Remove("m/n/o").error().Text(), HasSubstr(kNoEntry));
}

TEST(RootDirTest, ReadDirIsSortedAndDoesNotFollowLinks) {
  Layout l;
  ASSERT_TRUE(l.root);
  WriteFile(l.work + "/dir/Zed", "z");
  WriteFile(l.work + "/dir/alpha", "a");
  auto list = l.root->ReadDir("dir");
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::pair<std::string, FileType>> got;
  for (const auto& e : *list) got.emplace_back(e.name, e.type);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FileType>>{{"Zed", FileType::kRegular},
                                                                 {"alpha", FileType::kRegular},
                                                                 {"inner.txt", FileType::kRegular},
                                                                 {"out", FileType::kSymlink},
                                                                 {"upin", FileType::kSymlink}}));
  EXPECT_THAT(l.root->ReadDir("inside.txt").error().Text(), HasSubstr("not a directory"));

  // Names and types alone say the same, a FIFO and a folder among them.
  ASSERT_EQ(::mkfifo((l.work + "/dir/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((l.work + "/dir/sub").c_str(), 0755), 0);
  auto names = l.root->ReadDirNames("dir");
  ASSERT_TRUE(names) << names.error().Text();
  got.clear();
  for (const auto& e : *names) got.emplace_back(e.name, e.type);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, FileType>>{{"Zed", FileType::kRegular},
                                                                 {"alpha", FileType::kRegular},
                                                                 {"inner.txt", FileType::kRegular},
                                                                 {"out", FileType::kSymlink},
                                                                 {"pipe", FileType::kFifo},
                                                                 {"sub", FileType::kDirectory},
                                                                 {"upin", FileType::kSymlink}}));
  EXPECT_EQ(l.root->ReadDirNames("dir", 2)->size(), 2u);
  EXPECT_THAT(l.root->ReadDirNames("inside.txt").error().Text(), HasSubstr("not a directory"));
}

TEST(RootDirTest, OpenNeedsAnExistingDirectoryAndFollowsLinksInIt) {
  Layout l;
  Link(l.work, l.T + "/worklink");
  auto viaLink = RootDir::Open(l.T + "/worklink");
  ASSERT_TRUE(viaLink) << viaLink.error().Text();
  EXPECT_EQ((*viaLink)->Name(), l.T + "/worklink");
  auto f = (*viaLink)->OpenRead("inside.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Read(100).value_or("?"), "inside");

  EXPECT_THAT(RootDir::Open(l.T + "/missing").error().Text(), HasSubstr(kNoEntry));
  EXPECT_THAT(RootDir::Open(l.work + "/inside.txt").error().Text(), HasSubstr("not a directory"));
  EXPECT_FALSE(RootDir::Open(std::string("/tmp\0/etc", 9)));
}

// Under the file system's root every path is "beneath"; the magic links of
// /proc (which jump wherever a process points) must still be refused.
TEST(RootDirTest, MagicLinksAreRefusedEvenUnderTheFilesystemRoot) {
  if (!FileExists("/proc/self/root")) GTEST_SKIP() << "no /proc";
  auto slash = RootDir::Open("/");
  ASSERT_TRUE(slash);
  auto ok = (*slash)->Stat("proc/self");  // an ordinary link
  EXPECT_TRUE(ok) << ok.error().Text();
  for (const char* p : {"proc/self/root/etc", "proc/self/cwd", "proc/self/exe"}) {
    auto r = (*slash)->Stat(p);
    ASSERT_FALSE(r) << p;
    EXPECT_THAT(r.error().Text(), HasSubstr(kLoop)) << p;
    EXPECT_FALSE((*slash)->OpenRead(p)) << p;
  }
}

// Under the file system's root an absolute link leads where it leads anywhere
// else; only an ordinary root refuses it as a way out.
TEST(RootDirTest, AbsoluteLinksResolveUnderTheFilesystemRoot) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "other");
  testsupport::WriteFile(tmp / "other/a.txt", "through the link");
  std::filesystem::create_directories(tmp / "work");
  std::filesystem::create_symlink(tmp / "other", tmp / "work/alink");

  auto slash = RootDir::Open("/");
  ASSERT_TRUE(slash);
  auto f = (*slash)->OpenRead((tmp / "work/alink/a.txt").substr(1));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ((*f)->Read(100).value_or(""), "through the link");

  auto work = RootDir::Open(tmp / "work");
  ASSERT_TRUE(work);
  auto refused = (*work)->OpenRead("alink/a.txt");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("path escapes from parent"));
}

// ---- FIFOs: the call must come back ----

// Runs fn on another thread; if it has not returned after a generous limit,
// unblock() is called so the thread can finish, and the result is nullopt.
template <class R>
std::optional<R> ReturnsOrUnblock(std::function<R()> fn, const std::function<void()>& unblock) {
  auto fut = std::async(std::launch::async, std::move(fn));
  if (fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return fut.get();
  unblock();
  fut.wait();
  return std::nullopt;
}

TEST(RootDirTest, FifoOpensDoNotHang) {
  Layout l;
  ASSERT_TRUE(l.root);
  const std::string fifo = l.work + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<int> rescue;
  // An O_RDWR open of a FIFO never blocks and counts as both ends, which frees
  // a stuck open; the byte frees a read stuck after it.
  auto unblock = [&] {
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return;
    rescue.push_back(fd);
    (void)!::write(fd, "!", 1);
  };

  {
    // No writer anywhere: open for reading returns, and reading says "end".
    auto r = ReturnsOrUnblock<std::string>([&] {
      auto f = l.root->OpenRead("fifo");
      if (!f) return "error: " + f.error().Text();
      auto data = (*f)->Read(16);
      return data ? "read: [" + *data + "]" : "read error: " + data.error().Text();
    }, unblock);
    ASSERT_TRUE(r.has_value()) << "OpenRead of a FIFO hung";
    EXPECT_EQ(*r, "read: []");
  }
  {
    // No reader: open for writing comes back at once with an error.
    auto r = ReturnsOrUnblock<std::string>([&] {
      auto f = l.root->Create("fifo", 0600);
      return f ? std::string("opened") : "error: " + f.error().Text();
    }, unblock);
    ASSERT_TRUE(r.has_value()) << "Create of a FIFO hung";
    EXPECT_THAT(*r, HasSubstr("no such device or address"));
  }
  {
    // With a partner the data flows, and an empty pipe does not block a read.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto w = l.root->Create("fifo", 0600);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE((*w)->Write("ping"));
    char buf[8] = {};
    EXPECT_EQ(::read(reader, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    auto rd = l.root->OpenRead("fifo");
    ASSERT_TRUE(rd);
    auto r = ReturnsOrUnblock<std::string>([&] {
      auto data = (*rd)->Read(16);
      return data ? "read: [" + *data + "]" : "read error: " + data.error().Text();
    }, [&] { (void)(*w)->Write("x"); });
    ASSERT_TRUE(r.has_value()) << "Read of an empty FIFO with a writer hung";
    EXPECT_THAT(*r, HasSubstr("resource temporarily unavailable"));
    ::close(reader);
  }
  for (int fd : rescue) ::close(fd);
}

// ---- Walk ----

struct Visit {
  std::string path;
  FileType type;
  friend bool operator==(const Visit&, const Visit&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Visit& v) {
    return os << v.path << (v.type == FileType::kSymlink ? "@" : v.type == FileType::kDirectory ? "/" : "");
  }
};

class RootDirWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(T + "/outside/inner");
    WriteFile(T + "/outside/secret", kSecret);
    fs::create_directories(T + "/w/a/sub");
    fs::create_directories(T + "/w/b");
    WriteFile(T + "/w/a/sub/deep", "");
    WriteFile(T + "/w/a/z", "");
    WriteFile(T + "/w/b/y.txt", "");
    WriteFile(T + "/w/c.txt", "");
    WriteFile(T + "/w/B", "");  // upper case sorts first
    Link(T + "/outside", T + "/w/out");
    Link("a", T + "/w/alink");
    auto r = RootDir::Open(T + "/w");
    ASSERT_TRUE(r) << r.error().Text();
    root = std::move(*r);
  }

  // Walks, answering `answer(path)` for each visit.
  std::vector<Visit> Run(const std::string& from, std::function<WalkStep(const std::string&)> answer = nullptr,
                         std::function<void(const std::string&)> onVisit = nullptr) {
    std::vector<Visit> seen;
    auto r = root->Walk(
        from,
        [&](const std::string& p, const FileInfo& i) {
          seen.push_back({p, i.type});
          if (onVisit) onVisit(p);
          return answer ? answer(p) : WalkStep::kContinue;
        },
        [&](const std::string& p, const base::Error& e) { errors.emplace_back(p, e.Text()); });
    EXPECT_TRUE(r) << r.error().Text();
    return seen;
  }

  TempDir tmp;
  std::string T = tmp.path();
  std::unique_ptr<RootDir> root;
  std::vector<std::pair<std::string, std::string>> errors;
};

constexpr FileType D = FileType::kDirectory, F = FileType::kRegular, L = FileType::kSymlink;

TEST_F(RootDirWalkTest, VisitsInNameOrderAndNeverFollowsLinks) {
  EXPECT_EQ(Run("."), (std::vector<Visit>{{".", D}, {"B", F}, {"a", D}, {"a/sub", D}, {"a/sub/deep", F}, {"a/z", F},
                                          {"alink", L}, {"b", D}, {"b/y.txt", F}, {"c.txt", F}, {"out", L}}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(RootDirWalkTest, PathsAreRelativeToTheRootWhereverTheWalkStarts) {
  EXPECT_EQ(Run("./a/"), (std::vector<Visit>{{"a", D}, {"a/sub", D}, {"a/sub/deep", F}, {"a/z", F}}));
  EXPECT_EQ(Run("b/y.txt"), (std::vector<Visit>{{"b/y.txt", F}}));
  // A link as the starting point is reported and not entered.
  EXPECT_EQ(Run("out"), (std::vector<Visit>{{"out", L}}));
  EXPECT_EQ(Run("alink"), (std::vector<Visit>{{"alink", L}}));
}

TEST_F(RootDirWalkTest, SkipDirAndStop) {
  auto skipA = Run(".", [](const std::string& p) { return p == "a" ? WalkStep::kSkipDir : WalkStep::kContinue; });
  EXPECT_EQ(skipA, (std::vector<Visit>{{".", D}, {"B", F}, {"a", D}, {"alink", L}, {"b", D}, {"b/y.txt", F},
                                       {"c.txt", F}, {"out", L}}));
  auto stop = Run(".", [](const std::string& p) { return p == "a/sub/deep" ? WalkStep::kStop : WalkStep::kContinue; });
  EXPECT_EQ(stop, (std::vector<Visit>{{".", D}, {"B", F}, {"a", D}, {"a/sub", D}, {"a/sub/deep", F}}));
  EXPECT_EQ(Run(".", [](const std::string&) { return WalkStep::kSkipDir; }), (std::vector<Visit>{{".", D}}));
  // kSkipDir on a file only moves on.
  auto skipFile = Run("b", [](const std::string& p) { return p == "b/y.txt" ? WalkStep::kSkipDir : WalkStep::kContinue; });
  EXPECT_EQ(skipFile, (std::vector<Visit>{{"b", D}, {"b/y.txt", F}}));
}

TEST_F(RootDirWalkTest, EscapingStartIsAnError) {
  for (const char* p : {"../outside", "out/secret", "", "/etc"}) {
    bool visited = false;
    auto r = root->Walk(p, [&](const std::string&, const FileInfo&) { visited = true; return WalkStep::kContinue; },
                        nullptr);
    EXPECT_FALSE(r) << p;
    EXPECT_FALSE(visited) << p;
  }
}

// Runs as root, so permissions cannot make a folder unreadable; a folder that
// vanishes between being listed and being entered is the same case for Walk.
TEST_F(RootDirWalkTest, AVanishedDirectoryIsReportedAndSkipped) {
  auto seen = Run(".", nullptr, [&](const std::string& p) {
    if (p == "b") fs::remove_all(T + "/w/b");
  });
  EXPECT_EQ(seen, (std::vector<Visit>{{".", D}, {"B", F}, {"a", D}, {"a/sub", D}, {"a/sub/deep", F}, {"a/z", F},
                                      {"alink", L}, {"b", D}, {"c.txt", F}, {"out", L}}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "b");
  EXPECT_THAT(errors[0].second, HasSubstr(kNoEntry));

  // Without an error callback the walk goes on all the same.
  fs::create_directories(T + "/w/b");
  int count = 0;
  auto r = root->Walk(".", [&](const std::string& p, const FileInfo&) {
    ++count;
    if (p == "b") fs::remove_all(T + "/w/b");
    return WalkStep::kContinue;
  }, nullptr);
  EXPECT_TRUE(r);
  EXPECT_EQ(count, 10);
}

// A directory swapped for a link after it was listed is not entered, whether
// the link leads out or to another folder inside.
TEST_F(RootDirWalkTest, ADirectorySwappedForALinkIsNotEntered) {
  for (const std::string& target : {T + "/outside", std::string("b")}) {
    SCOPED_TRACE(target);
    errors.clear();
    auto seen = Run(".", nullptr, [&](const std::string& p) {
      if (p != "a") return;
      fs::rename(T + "/w/a", T + "/a-moved");
      fs::create_symlink(target, T + "/w/a");
    });
    for (const Visit& v : seen) {
      EXPECT_NE(v.path.rfind("a/", 0), 0u) << "entered the swapped link: " << v.path;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "a");
    fs::remove(T + "/w/a");
    fs::rename(T + "/a-moved", T + "/w/a");
  }
}

// ---- Walk limits ----

TEST_F(RootDirWalkTest, LimitsKeepTheFirstNamesOfALargeDirectoryAndStopBetweenBatches) {
  fs::create_directories(T + "/w/many");
  for (int i = 0; i < 3000; ++i) WriteFile(T + "/w/many/" + std::to_string(100000 + (i * 7919) % 3000), "");
  std::vector<std::string> seen;
  platform::WalkLimits limits;
  limits.maxEntries = 51;  // the start and 50 more
  auto r = root->Walk("many", [&](const std::string& p, const FileInfo&) {
    seen.push_back(p);
    return WalkStep::kContinue;
  }, nullptr, limits);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(seen.size(), 51u);
  EXPECT_EQ(seen[0], "many");
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(seen[i], "many/" + std::to_string(100000 + i - 1)) << i;

  // A stop asked for while the directory is being read ends the walk there.
  seen.clear();
  int asked = 0;
  limits = {};
  limits.stop = [&] { return ++asked > 0; };
  ASSERT_TRUE(root->Walk("many", [&](const std::string& p, const FileInfo&) {
    seen.push_back(p);
    return WalkStep::kContinue;
  }, nullptr, limits));
  EXPECT_EQ(seen, std::vector<std::string>{"many"});
  EXPECT_GT(asked, 0);
}

// Whatever the limit, a limited walk sees exactly the first entries of the
// whole walk, in the same order.
TEST_F(RootDirWalkTest, ALimitedWalkIsAPrefixOfTheWholeWalk) {
  for (const char* d : {"a/sub/x", "a/sub/y", "b/c/d"}) fs::create_directories(T + "/w/" + d);
  for (const char* f : {"a/sub/x/1", "a/sub/x/2", "a/0", "b/c/d/e", "b/c/f", "b/z"}) WriteFile(T + "/w/" + f, "");
  auto walk = [&](size_t limit) {
    std::vector<std::string> seen;
    platform::WalkLimits limits;
    limits.maxEntries = limit;
    EXPECT_TRUE(root->Walk(".", [&](const std::string& p, const FileInfo&) {
      seen.push_back(p);
      return WalkStep::kContinue;
    }, nullptr, limits));
    return seen;
  };
  const auto all = walk(SIZE_MAX);
  ASSERT_GT(all.size(), 15u);
  for (size_t n = 0; n <= all.size() + 1; ++n) {
    EXPECT_EQ(walk(n), std::vector<std::string>(all.begin(), all.begin() + std::min(n, all.size()))) << n;
  }
}

// ---- The fence ----

// A root "work" that holds the program's own folder "data" (fenced, with
// config.json and sub/), a fenced single file keys/secret.key, and ways to
// reach them: links to the file, to the folder and to the key, and a hard link
// to the configuration file.
struct FencedLayout {
  TempDir tmp;
  std::string T = tmp.path();
  std::string work = T + "/work";
  std::unique_ptr<RootDir> root;

  FencedLayout() {
    fs::create_directories(work + "/data/sub");
    fs::create_directories(work + "/keys");
    WriteFile(work + "/data/config.json", "CONFIG");
    WriteFile(work + "/data/sub/state.json", "STATE");
    WriteFile(work + "/keys/secret.key", "KEY");
    WriteFile(work + "/plain.txt", "plain");
    WriteFile(work + "/inside.txt", "inside");
    Link("data/config.json", work + "/tocfg");
    Link("data", work + "/todata");
    Link("keys/secret.key", work + "/tokey");
    EXPECT_EQ(::link((work + "/data/config.json").c_str(), (work + "/hard").c_str()), 0);
    auto data = platform::DirHandle::Open(work + "/data");
    auto keys = platform::DirHandle::Open(work + "/keys");
    EXPECT_TRUE(data && keys);
    auto fence = std::make_shared<platform::Fence>();
    fence->dirs.push_back(*data);
    fence->files.emplace_back(*data, "config.json");
    fence->files.emplace_back(*keys, "secret.key");
    auto r = RootDir::Open(work, fence);
    if (r) root = std::move(*r);
    else ADD_FAILURE() << r.error().Text();
  }

  std::map<std::string, std::string> Fenced() const {
    auto out = Snapshot(work + "/data");
    out["key"] = ReadFile(work + "/keys/secret.key");
    return out;
  }
};

TEST(RootDirFenceTest, NoOperationReachesAFencedPlaceByAnyPath) {
  // Into the fenced folder by name and through a link; the hard link is the
  // fenced file under another name.
  // keys/secret.key is a fenced file in a folder that is not fenced.
  const std::vector<std::string> through = {"data/config.json", "todata/config.json", "data/sub/new", "todata/new",
                                            "data/sub", "hard", "keys/secret.key"};
  // Followed only by operations that follow a final link.
  const std::vector<std::string> links = {"tocfg", "todata", "tokey"};
  std::vector<std::string> succeeded;
  for (const Op& op : Ops()) {
    std::vector<std::string> paths = through;
    if (op.followsFinal) paths.insert(paths.end(), links.begin(), links.end());
    for (const std::string& p : paths) {
      FencedLayout l;
      ASSERT_TRUE(l.root);
      const auto before = l.Fenced();
      if (op.run(*l.root, p)) succeeded.push_back(std::string(op.name) + " " + p);
      EXPECT_EQ(l.Fenced(), before) << op.name << " " << p;
    }
  }
  EXPECT_EQ(succeeded, std::vector<std::string>{});
}

TEST(RootDirFenceTest, RefusalsSayTheLocationIsProtected) {
  FencedLayout l;
  ASSERT_TRUE(l.root);
  std::vector<std::pair<std::string, base::Error>> errors;
  auto add = [&](const std::string& what, auto r) {
    ASSERT_FALSE(r) << what;
    errors.emplace_back(what, r.error());
  };
  add("read via link", l.root->OpenRead("tocfg"));
  add("read hard link", l.root->OpenRead("hard"));
  add("read key via link", l.root->OpenRead("tokey"));
  add("create via link", l.root->Create("tocfg", 0644));
  add("create in folder via link", l.root->Create("todata/new", 0644));
  add("stat", l.root->Stat("todata/config.json"));
  add("mkdir", l.root->MkdirAll("todata/x/y", 0755));
  add("rename folder", l.root->Rename("data", "moved", true));
  add("rename into folder", l.root->Rename("plain.txt", "todata/plain.txt", true));
  add("remove", l.root->Remove("data/sub/state.json"));
  for (const auto& [what, e] : errors) {
    EXPECT_THAT(e.Text(), HasSubstr("protected location")) << what;
    EXPECT_TRUE(e.Is(platform::kProtected)) << what << ": " << e.Text();
  }
  auto listing = l.root->ReadDir("todata");
  ASSERT_FALSE(listing);
  EXPECT_THAT(listing.error().Text(), HasSubstr("protected location"));
  auto names = l.root->ReadDirNames("todata");
  ASSERT_FALSE(names);
  EXPECT_THAT(names.error().Text(), HasSubstr("protected location"));
  EXPECT_FALSE(FileExists(l.work + "/data/new"));
  EXPECT_FALSE(FileExists(l.work + "/data/x"));
  EXPECT_EQ(ReadFile(l.work + "/data/config.json"), "CONFIG") << "a refused create must not have truncated it";
}

// The walk up from what was opened goes by steps of ".." in batches: a file
// hundreds of folders below a fenced one is still found inside it, and one as
// deep beside it is not.
TEST(RootDirFenceTest, ADeepFolderIsFoundInsideTheFencedOne) {
  TempDir tmp;
  const std::string T = tmp.path();
  std::string chain;
  for (int i = 0; i < 300; ++i) chain += (i ? "/" : "") + std::string("d");
  fs::create_directories(T + "/home/data/" + chain);
  fs::create_directories(T + "/home/open/" + chain);
  WriteFile(T + "/home/data/" + chain + "/f", "SECRET");
  WriteFile(T + "/home/open/" + chain + "/f", "fine");
  auto data = platform::DirHandle::Open(T + "/home/data");
  ASSERT_TRUE(data);
  auto fence = std::make_shared<platform::Fence>();
  fence->dirs.push_back(*data);
  auto root = RootDir::Open(T + "/home", fence);
  ASSERT_TRUE(root);
  auto inside = (*root)->OpenRead("data/" + chain + "/f");
  ASSERT_FALSE(inside) << "read a file 300 folders inside the fence";
  EXPECT_TRUE(inside.error().Is(platform::kProtected)) << inside.error().Text();
  EXPECT_FALSE((*root)->ReadDirNames("data/" + chain));
  auto beside = (*root)->OpenRead("open/" + chain + "/f");
  ASSERT_TRUE(beside) << beside.error().Text();
  EXPECT_EQ(*platform::ReadUpTo(**beside, 100), "fine");
}

// Moving a folder above the fenced one would carry it away from where the
// program knows it; moved anyway (by someone else), it stays fenced.
TEST(RootDirFenceTest, TheFenceFollowsTheFolderNotItsName) {
  TempDir tmp;
  const std::string T = tmp.path();
  fs::create_directories(T + "/home/.local/share/app/data");
  WriteFile(T + "/home/.local/share/app/data/config.json", "CONFIG");
  WriteFile(T + "/home/notes.txt", "notes");
  auto data = platform::DirHandle::Open(T + "/home/.local/share/app/data");
  ASSERT_TRUE(data);
  auto fence = std::make_shared<platform::Fence>();
  fence->dirs.push_back(*data);
  auto root = RootDir::Open(T + "/home", fence);
  ASSERT_TRUE(root);

  for (const char* ancestor : {".local", ".local/share", ".local/share/app", ".local/share/app/data"}) {
    auto r = (*root)->Rename(ancestor, "moved", true);
    ASSERT_FALSE(r) << ancestor;
    EXPECT_TRUE(r.error().Is(platform::kProtected)) << r.error().Text();
  }
  EXPECT_TRUE(FileExists(T + "/home/.local/share/app/data/config.json"));
  ASSERT_TRUE((*root)->Rename("notes.txt", ".local/notes.txt", true)) << "ordinary moves still work";

  fs::rename(T + "/home/.local/share", T + "/home/.local/sh2");
  EXPECT_EQ((*data)->CurrentPath(), T + "/home/.local/sh2/app/data");
  for (const char* p : {".local/sh2/app/data/config.json", ".local/sh2/app/data/new"}) {
    auto f = (*root)->Create(p, 0644);
    ASSERT_FALSE(f) << p;
    EXPECT_TRUE(f.error().Is(platform::kProtected)) << f.error().Text();
  }
  EXPECT_FALSE((*root)->OpenRead(".local/sh2/app/data/config.json"));
  EXPECT_FALSE((*root)->Rename(".local/sh2", ".local/share", true)) << "not even back to its old name";
  EXPECT_EQ(ReadFile(T + "/home/.local/sh2/app/data/config.json"), "CONFIG");
  EXPECT_FALSE(FileExists(T + "/home/.local/sh2/app/data/new"));
}

// A walk lists the fenced folder's name but never enters it.
TEST(RootDirFenceTest, AWalkDoesNotEnterAFencedFolder) {
  FencedLayout l;
  ASSERT_TRUE(l.root);
  std::vector<std::string> seen, errors;
  ASSERT_TRUE(l.root->Walk(".", [&](const std::string& p, const FileInfo&) {
    seen.push_back(p);
    return WalkStep::kContinue;
  }, [&](const std::string& p, const base::Error& e) { errors.push_back(p + ": " + e.Text()); }));
  for (const std::string& p : seen) EXPECT_NE(p.rfind("data/", 0), 0u) << p;
  EXPECT_EQ(errors, std::vector<std::string>{"data: open data: protected location"});
}

// A link inside the root flipped again and again between a plain file and the
// fenced configuration while it is read and written: the check looks at what
// was actually opened, so whatever the timing the fenced file is neither read
// nor changed.
TEST(RootDirFenceTest, ALinkFlippedDuringTheOpenNeverReachesTheFence) {
  FencedLayout l;
  ASSERT_TRUE(l.root);
  Link("plain.txt", l.work + "/lnk");
  Link("data/config.json", l.work + "/lnk-other");
  testsupport::Swapper swapper(l.work + "/lnk", l.work + "/lnk-other", std::chrono::seconds(30));
  int leaked = 0, readPlain = 0, wrote = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < end; ++i) {
    if (auto f = l.root->OpenRead("lnk")) {
      auto data = (*f)->Read(100);
      if (data && *data == "CONFIG") ++leaked;
      if (data && data->rfind("plain", 0) == 0) ++readPlain;
    }
    if (i % 3 == 0) {
      if (auto f = l.root->Create("lnk", 0644)) {
        (void)(*f)->Write("plain-" + std::to_string(i));
        ++wrote;
      }
    }
  }
  swapper.Stop();
  ASSERT_EQ(swapper.Error(), 0) << std::strerror(swapper.Error());
  EXPECT_GT(swapper.Swaps(), 0);
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(ReadFile(l.work + "/data/config.json"), "CONFIG");
  RecordProperty("swaps", static_cast<int>(swapper.Swaps()));
  RecordProperty("read_plain", readPlain);
  RecordProperty("wrote", wrote);
}

// ---- Pinned folders ----

// A workspace "ws" with an inner confirmed folder x/data pinned, and a link
// other/data -> T/elsewhere: moving x away and other into its place would put
// the link where the inner folder is known to be.
struct PinnedLayout {
  TempDir tmp;
  std::string T = tmp.path();
  std::string ws = T + "/ws";
  std::unique_ptr<RootDir> root;

  PinnedLayout() {
    fs::create_directories(ws + "/x/data");
    fs::create_directories(ws + "/other");
    fs::create_directories(ws + "/empty");
    fs::create_directories(T + "/elsewhere");
    WriteFile(ws + "/x/data/notes.txt", "notes");
    WriteFile(ws + "/loose.txt", "loose");
    WriteFile(T + "/elsewhere/secret", kSecret);
    Link(T + "/elsewhere", ws + "/other/data");
    auto data = platform::DirHandle::Open(ws + "/x/data");
    EXPECT_TRUE(data);
    auto fence = std::make_shared<platform::Fence>();
    if (data) fence->pinned.push_back(*data);
    auto r = RootDir::Open(ws, fence);
    if (r) root = std::move(*r);
    else ADD_FAILURE() << r.error().Text();
  }
};

TEST(RootDirPinnedTest, APinnedFolderAndWhatHoldsItStayWhereTheyAre) {
  struct Case {
    const char* what;
    std::function<base::Result<void>(RootDir&)> run;
  };
  const std::vector<Case> refused = {
      {"move the folder that holds it", [](RootDir& r) { return r.Rename("x", "x-away", true); }},
      {"move it", [](RootDir& r) { return r.Rename("x/data", "data-away", true); }},
      {"move another folder onto it", [](RootDir& r) { return r.Rename("empty", "x/data", false); }},
      {"remove it once empty", [](RootDir& r) {
         if (auto gone = r.Remove("x/data/notes.txt"); !gone) return gone;
         return r.Remove("x/data");
       }},
  };
  for (const Case& c : refused) {
    PinnedLayout l;
    ASSERT_TRUE(l.root);
    auto r = c.run(*l.root);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(platform::kProtected)) << c.what << ": " << r.error().Text();
    EXPECT_TRUE(fs::is_directory(l.ws + "/x/data")) << c.what;
  }

  // The two moves of the attack, one after the other: the first is refused, so
  // the second has no place to go; the folder still holds its own files.
  PinnedLayout l;
  ASSERT_TRUE(l.root);
  EXPECT_FALSE(l.root->Rename("x", "x-away", true));
  EXPECT_FALSE(l.root->Rename("other", "x", true));
  auto f = l.root->OpenRead("x/data/notes.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(*(*f)->Read(100), "notes");

  // Work inside it and beside it goes on as before.
  EXPECT_TRUE(l.root->Rename("loose.txt", "x/data/loose.txt", true));
  EXPECT_TRUE(l.root->Mkdir("x/data/sub", 0755));
  EXPECT_TRUE(l.root->Rename("x/data/sub", "x/data/sub2", true));
  EXPECT_TRUE(l.root->Rename("other", "other2", true));
}

// ---- Hidden names ----

// The names a fence hides are asked of where what was opened really is: a
// link inside the root (made or swapped in after any check by name) that
// leads into a hidden folder leads nowhere.
struct HiddenLayout {
  TempDir tmp;
  std::string ws = tmp.path() + "/ws";
  std::unique_ptr<RootDir> root;

  HiddenLayout() {
    fs::create_directories(ws + "/.ssh");
    fs::create_directories(ws + "/plain");
    WriteFile(ws + "/.ssh/config", kSecret);
    WriteFile(ws + "/plain/config", "plain");
    auto fence = std::make_shared<platform::Fence>();
    fence->hiddenName = [](std::string_view path) { return path.find("/.ssh") != std::string_view::npos; };
    auto r = RootDir::Open(ws, fence);
    if (r) root = std::move(*r);
    else ADD_FAILURE() << r.error().Text();
  }
};

TEST(RootDirHiddenTest, ALinkIntoAHiddenFolderLeadsNowhere) {
  HiddenLayout l;
  ASSERT_TRUE(l.root);
  Link(".ssh", l.ws + "/tossh");
  Link(".ssh/config", l.ws + "/tokey");
  std::vector<std::string> reached;
  auto note = [&](const std::string& what, bool ok) {
    if (ok) reached.push_back(what);
  };
  note("read through a folder link", static_cast<bool>(l.root->OpenRead("tossh/config")));
  note("read through a file link", static_cast<bool>(l.root->OpenRead("tokey")));
  note("write through a file link", static_cast<bool>(l.root->Create("tokey", 0644)));
  note("create in it", static_cast<bool>(l.root->Create("tossh/new", 0644)));
  note("list it", static_cast<bool>(l.root->ReadDir("tossh")));
  note("list its names", static_cast<bool>(l.root->ReadDirNames("tossh")));
  note("stat in it", static_cast<bool>(l.root->Stat("tossh/config")));
  EXPECT_EQ(reached, std::vector<std::string>{});
  EXPECT_EQ(ReadFile(l.ws + "/.ssh/config"), kSecret);
  EXPECT_FALSE(FileExists(l.ws + "/.ssh/new"));
  auto plain = l.root->OpenRead("plain/config");
  ASSERT_TRUE(plain) << "an ordinary folder stays readable";
  EXPECT_EQ(*(*plain)->Read(100), "plain");
}

// The name checked beforehand is a plain folder; a local process swaps it
// with a link to the hidden one again and again. Whatever the timing, the
// hidden file is never read.
TEST(RootDirHiddenTest, AFolderSwappedForALinkDuringTheOpenNeverShowsTheHiddenFile) {
  HiddenLayout l;
  ASSERT_TRUE(l.root);
  Link(".ssh", l.ws + "/swap-link");
  testsupport::Swapper swapper(l.ws + "/plain", l.ws + "/swap-link", std::chrono::seconds(30));
  int leaked = 0, readPlain = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < end; ++i) {
    if (auto f = l.root->OpenRead("plain/config")) {
      auto data = (*f)->Read(100);
      if (data && *data == kSecret) ++leaked;
      if (data && *data == "plain") ++readPlain;
    }
  }
  swapper.Stop();
  ASSERT_EQ(swapper.Error(), 0) << std::strerror(swapper.Error());
  EXPECT_GT(swapper.Swaps(), 0);
  EXPECT_EQ(leaked, 0);
  RecordProperty("swaps", static_cast<int>(swapper.Swaps()));
  RecordProperty("read_plain", readPlain);
}

}  // namespace
