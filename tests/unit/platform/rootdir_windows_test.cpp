// The rooted directory on Windows: every operation by a path relative to the
// root, walked element by element from the root's handle, and nothing reaches
// outside it or into a fenced place, whichever way the path is written.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/dirhandle.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/rootdir.h"
#include "unit/platform/windows_scratch.h"

namespace {

namespace fs = std::filesystem;
using platform::FileType;
using platform::RootDir;
using platform::win32::Widen;
using windows_test::Scratch;
using windows_test::Slurp;

// Any failure of the query reads as "not there". The attributes are those of the name itself, so a
// symbolic link counts as existing even when its target is missing.
bool Exists(const std::string& path) { return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Writes by full path, past any RootDir, so a test can lay out files in places its root must
// refuse. The assertion leaves only this helper: the calling test is marked failed but goes on.
void Put(const std::string& path, const std::string& data) {
  ASSERT_TRUE(platform::WriteFileAtomic(path, data, ".tmp-").has_value()) << path;
}

// Returns null when the open fails, after recording the error, so each caller asserts the pointer
// before using it. Without a fence argument the root is opened with none.
std::unique_ptr<RootDir> OpenRoot(const std::string& path, std::shared_ptr<const platform::Fence> fence = nullptr) {
  auto r = RootDir::Open(path, std::move(fence));
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

// Folds three steps into one string: empty means created, written and closed, and anything else is
// the text of the first step that failed. Comparing with "" therefore prints the reason, and
// comparing for inequality accepts a refusal at any of the steps.
std::string WriteAll(RootDir& root, const std::string& rel, const std::string& data) {
  auto f = root.Create(rel, 0644);
  if (!f) return f.error().Text();
  if (auto w = (*f)->Write(data); !w) return w.error().Text();
  if (auto c = (*f)->Close(); !c) return c.error().Text();
  return "";
}

// An error comes back as text with an "error: " prefix, so a comparison with the expected contents
// fails and shows why. Reading is bounded at 1 << 20, which is 1048576 bytes.
std::string ReadAll(RootDir& root, const std::string& rel) {
  auto f = root.OpenRead(rel);
  if (!f) return "error: " + f.error().Text();
  auto data = platform::ReadUpTo(**f, 1 << 20);
  return data ? *data : "error: " + data.error().Text();
}

// A symbolic link; false where the system will not make one (no privilege,
// no developer mode), and the link cases are then skipped.
bool MakeLink(const std::string& at, const std::string& target, bool dir) {
  // Windows keeps file links and directory links apart, so the flag has to match the kind of
  // target. The unprivileged flag lets developer mode make links without elevation, but a system
  // that does not know the flag rejects the whole call, hence the second try without it.
  DWORD flags = (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (::CreateSymbolicLinkW(Widen(at).c_str(), Widen(target).c_str(), flags)) return true;
  return ::CreateSymbolicLinkW(Widen(at).c_str(), Widen(target).c_str(), dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
}

// One long sequence on one root: later steps rely on the files and folders that earlier ones
// leave, so moving or removing a step changes the listing and the renames expected further down.
TEST(WindowsRootDirTest, EveryOperationWorksInside) {
  Scratch s;
  auto root = OpenRoot(s.str());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name(), s.str());

  // The name is not ASCII, so it has to survive the conversion to the system's wide characters.
  // Reading back by full path shows the file landed under that very name.
  EXPECT_EQ(WriteAll(*root, "笔记.txt", "one"), "");
  EXPECT_EQ(Slurp(s / "笔记.txt"), "one");
  EXPECT_EQ(WriteAll(*root, "笔记.txt", "2"), "");  // truncated, not overwritten in place
  // The new contents are shorter than the old: had "2" been written over "one" without truncation,
  // this would read "2ne".
  EXPECT_EQ(ReadAll(*root, "笔记.txt"), "2");
  EXPECT_EQ(ReadAll(*root, "笔记.TXT"), "2");  // names compare as the file system does

  auto app = root->Append("log.txt", 0644);
  ASSERT_TRUE(app.has_value()) << app.error().Text();
  ASSERT_TRUE((*app)->Write("a").has_value());
  ASSERT_TRUE((*app)->Close().has_value());
  // Opened a second time, so that the write has to find the end of an existing file: "a" and then
  // "b" give "ab", where a truncating open would leave just "b".
  app = root->Append("log.txt", 0644);
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE((*app)->Write("b").has_value());
  ASSERT_TRUE((*app)->Close().has_value());
  EXPECT_EQ(Slurp(s / "log.txt"), "ab");

  // Nothing is written to this file. It stays empty, and the rename checks below use that to tell
  // it from log.txt.
  EXPECT_TRUE(root->CreateExclusive("new.txt", 0644).has_value());
  EXPECT_FALSE(root->CreateExclusive("new.txt", 0644).has_value());

  ASSERT_TRUE(root->Mkdir("d", 0755).has_value());
  EXPECT_FALSE(root->Mkdir("d", 0755).has_value());
  // Both separators appear in one path, and "d" exists already, so the call has to accept it and
  // make just the two folders below.
  ASSERT_TRUE(root->MkdirAll("d\\e/f", 0755).has_value());
  ASSERT_TRUE(root->MkdirAll("d\\e/f", 0755).has_value());  // fine when it exists
  EXPECT_TRUE(fs::is_directory(fs::path(Widen(s / "d\\e\\f"))));
  EXPECT_FALSE(root->MkdirAll("笔记.txt\\x", 0755).has_value());  // a file in the way

  auto st = root->Stat("笔记.txt");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->name, "笔记.txt");
  EXPECT_EQ(st->type, FileType::kRegular);
  EXPECT_EQ(st->size, 1);
  // The file was created with 0644, but Windows has no such bits to keep: a file without the
  // read-only attribute reports 0666.
  EXPECT_EQ(st->mode, 0666u);
  auto dirSt = root->Stat("d");
  ASSERT_TRUE(dirSt.has_value());
  EXPECT_EQ(dirSt->type, FileType::kDirectory);
  auto self = root->Stat(".");
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->type, FileType::kDirectory);

  auto list = root->ReadDir(".");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  // Compares the order as well as the names: sorted, with the ASCII names before the Chinese one.
  // What lies inside "d" is not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"d", "log.txt", "new.txt", "笔记.txt"}));
  // The second argument caps the number of entries, here two of the four.
  auto few = root->ReadDir(".", 2);
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(few->size(), 2u);

  // The last argument forbids replacing when true. With false, the target may exist and is then
  // replaced, as the third rename here does.
  ASSERT_TRUE(root->Rename("new.txt", "d\\moved.txt", false).has_value());
  EXPECT_TRUE(Exists(s / "d\\moved.txt"));
  EXPECT_FALSE(Exists(s / "new.txt"));
  EXPECT_FALSE(root->Rename("log.txt", "d\\moved.txt", true).has_value());  // no replacing when asked not to
  // Still the empty file from the exclusive create, so the refused rename left its target alone.
  // After the next rename it holds the "ab" of log.txt.
  EXPECT_EQ(Slurp(s / "d\\moved.txt"), "");
  ASSERT_TRUE(root->Rename("log.txt", "d\\moved.txt", false).has_value());
  EXPECT_EQ(Slurp(s / "d\\moved.txt"), "ab");

  EXPECT_FALSE(root->Remove("d").has_value());  // not empty
  ASSERT_TRUE(root->Remove("d\\moved.txt").has_value());
  EXPECT_FALSE(Exists(s / "d\\moved.txt"));
  auto gone = root->Stat("d\\moved.txt");
  ASSERT_FALSE(gone.has_value());
  // The kind of error matters, not just the failure: a missing file must be recognisable as
  // missing.
  EXPECT_TRUE(gone.error().Is(platform::kNotExist)) << gone.error().Text();
  // Remove takes an empty folder as well as a file; "f" has nothing in it.
  ASSERT_TRUE(root->Remove("d\\e\\f").has_value());
  EXPECT_FALSE(Exists(s / "d\\e\\f"));
}

TEST(WindowsRootDirTest, ReadOnlyAttributeStandsForTheWriteBits) {
  Scratch s;
  auto root = OpenRoot(s.str());
  ASSERT_TRUE(root);
  EXPECT_EQ(WriteAll(*root, "a.txt", "x"), "");
  auto f = root->OpenRead("a.txt");
  ASSERT_TRUE(f.has_value());
  // From here the variable holds the append handle in place of the read handle, and the mode calls
  // below go through it.
  f = root->Append("a.txt", 0644);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Chmod(0444).has_value());
  EXPECT_EQ((*f)->Stat()->mode, 0444u);
  EXPECT_TRUE(::GetFileAttributesW(Widen(s / "a.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  // 0644 carries a write bit, so the read-only attribute is cleared and the mode reads back as
  // 0666. The group and other bits asked for are not remembered.
  ASSERT_TRUE((*f)->Chmod(0644).has_value());
  EXPECT_EQ((*f)->Stat()->mode, 0666u);
  EXPECT_FALSE((*f)->Chown(0, 0).has_value());
}

// A separator at the end claims that the name is a folder: it must fail for a file, work for a
// folder, and never lead to a file being created or removed.
TEST(WindowsRootDirTest, TrailingSeparatorsNameDirectories) {
  Scratch s;
  auto root = OpenRoot(s.str());
  ASSERT_TRUE(root);
  EXPECT_EQ(WriteAll(*root, "f.txt", "x"), "");
  ASSERT_TRUE(root->Mkdir("d", 0755).has_value());
  EXPECT_FALSE(root->Stat("f.txt\\").has_value());
  EXPECT_TRUE(root->Stat("d\\").has_value());
  EXPECT_FALSE(root->Create("d\\", 0644).has_value());
  EXPECT_FALSE(root->Remove("f.txt\\").has_value());
  EXPECT_TRUE(Exists(s / "f.txt"));
  EXPECT_TRUE(root->Remove("d\\").has_value());
}

// Every way of writing a place outside the root, for every operation: refused,
// and nothing made or changed outside.
TEST(WindowsRootDirTest, NoOperationLeavesTheRoot) {
  // The secret lies beside the root, not in it, so one step up from the root is enough to reach
  // it. The relative escapes below would really find a file if they were let through.
  Scratch s;
  const std::string inside = s / "root";
  ASSERT_TRUE(platform::MkdirAll(inside, 0755).has_value());
  Put(s / "secret.txt", "secret");
  auto root = OpenRoot(inside);
  ASSERT_TRUE(root);
  // The drive forms are cut from this path. For C:\\t\\secret.txt, substr(2) gives
  // \\t\\secret.txt, and substr(0, 2) plus the file name gives C:secret.txt.
  const std::string outside = s / "secret.txt";
  const std::vector<std::string> escapes = {
      "..\\secret.txt",
      "../secret.txt",
      "a\\..\\..\\secret.txt",
      outside,                                    // absolute with a drive
      outside.substr(2),                          // "\…": the drive's top
      outside.substr(0, 2) + "secret.txt",        // "C:secret.txt": the drive's current folder
      "\\\\?\\" + outside,                        // the long-path form
      "\\\\.\\" + outside,                        // the device form
      "\\\\localhost\\c$\\secret.txt",            // a share
      "/secret.txt",
  };
  for (const std::string& rel : escapes) {
    SCOPED_TRACE(rel);
    std::vector<std::pair<std::string, base::Error>> errors;
    // Takes a result of whatever type the operation returns and keeps its error under the
    // operation's name, so that the messages can be compared in one loop at the end.
    auto note = [&](const char* op, auto r) {
      // The assertion leaves just the lambda, before the error of a successful result is touched;
      // the remaining operations are still tried.
      ASSERT_FALSE(r.has_value()) << op << " succeeded";
      errors.emplace_back(op, r.error());
    };
    note("OpenRead", root->OpenRead(rel));
    note("Create", root->Create(rel, 0644));
    note("CreateExclusive", root->CreateExclusive(rel, 0644));
    note("Append", root->Append(rel, 0644));
    note("Mkdir", root->Mkdir(rel, 0755));
    note("MkdirAll", root->MkdirAll(rel + "\\x", 0755));
    note("Stat", root->Stat(rel));
    note("Lstat", root->Lstat(rel));
    note("ReadDir", root->ReadDir(rel));
    note("RenameFrom", root->Rename(rel, "taken.txt", false));
    // No here.txt was ever made, yet the error expected is the escape, so the target path has to
    // be judged before a missing source is reported.
    note("RenameTo", root->Rename("here.txt", rel, false));
    note("Remove", root->Remove(rel));
    note("Walk", root->Walk(rel, [](const std::string&, const platform::FileInfo&) { return platform::WalkStep::kContinue; },
                            nullptr));
    for (const auto& [op, e] : errors) {
      // The text is checked because many of these paths could also fail for a dull reason, such as
      // a missing file, and that would prove nothing about the boundary.
      EXPECT_NE(e.Text().find("path escapes from parent"), std::string::npos) << op << ": " << e.Text();
    }
  }
  EXPECT_EQ(Slurp(outside), "secret");
  EXPECT_FALSE(Exists(s / "x"));
  EXPECT_FALSE(Exists(s / "taken.txt"));
}

TEST(WindowsRootDirTest, NamesTheSystemWouldReadSpeciallyStayOrdinaryOrAreRefused) {
  Scratch s;
  auto root = OpenRoot(s.str());
  ASSERT_TRUE(root);
  EXPECT_EQ(WriteAll(*root, "a.txt", "data"), "");
  // An alternate data stream would hide data beside a file: refused.
  EXPECT_FALSE(root->Create("a.txt:hidden", 0644).has_value());
  // This is the long way of writing the file's own main stream, so it would lead to the ordinary
  // contents. It is refused like any other stream name.
  EXPECT_FALSE(root->OpenRead("a.txt::$DATA").has_value());
  EXPECT_EQ(Slurp(s / "a.txt"), "data");
  // Device names, also with an extension or trailing spaces, are refused:
  // Wine opens the device even relative to a folder, and Windows programs
  // could not reach a file of that name.
  for (const std::string name : {"NUL", "con", "COM1", "lpt9", "con.txt", "Nul .log", "AUX", "CONOUT$"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(WriteAll(*root, name, "x"), "");
    EXPECT_FALSE(root->OpenRead(name).has_value());
    EXPECT_FALSE(root->Stat("sub\\..\\" + name).has_value());
  }
  // Names that only begin like one are ordinary.
  for (const std::string name : {"console.txt", "nullable", "COM10", "lpt"}) {
    // The device names carry exactly one digit, so COM10 is a plain name, and so is "lpt" with no
    // digit. The others merely share their first letters with a device.
    SCOPED_TRACE(name);
    EXPECT_EQ(WriteAll(*root, name, "kept"), "");
    EXPECT_EQ(ReadAll(*root, name), "kept");
  }
}

// Builds links that stay inside, lead outside, dangle or loop, then checks that following a link
// obeys the root while operations on the link itself do not care where it points.
TEST(WindowsRootDirTest, LinksStayInsideOrAreRefused) {
  Scratch s;
  const std::string inside = s / "root";
  ASSERT_TRUE(platform::MkdirAll(inside + "\\sub", 0755).has_value());
  Put(s / "secret.txt", "secret");
  Put(inside + "\\sub\\in.txt", "in");
  // The first link doubles as a probe: if it cannot be made the test is skipped, and so the later
  // links may be asserted.
  if (!MakeLink(inside + "\\up", "..\\secret.txt", false)) GTEST_SKIP() << "this system makes no symbolic links here";
  const DWORD attrs = ::GetFileAttributesW(Widen(inside + "\\up").c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "links here are not reparse points (Wine makes host links with the target text as it stands)";
  }
  ASSERT_TRUE(MakeLink(inside + "\\abs", s / "secret.txt", false));
  ASSERT_TRUE(MakeLink(inside + "\\rel", "sub\\in.txt", false));
  ASSERT_TRUE(MakeLink(inside + "\\subdir", "sub", true));
  // The target counts from the folder that holds the link: up from "sub" to the root, then down to
  // sub\\in.txt. A ".." that does not pass the root is allowed.
  ASSERT_TRUE(MakeLink(inside + "\\sub\\back", "..\\sub\\in.txt", false));
  ASSERT_TRUE(MakeLink(inside + "\\dangling", "sub\\missing.txt", false));
  // Its target does not exist yet, which Windows permits. The next line closes the circle.
  ASSERT_TRUE(MakeLink(inside + "\\loop1", "loop2", false));
  ASSERT_TRUE(MakeLink(inside + "\\loop2", "loop1", false));
  auto root = OpenRoot(inside);
  ASSERT_TRUE(root);

  // Inside: followed.
  EXPECT_EQ(ReadAll(*root, "rel"), "in");
  // Here the link is an element in the middle of the path, not the last one, and is followed all
  // the same.
  EXPECT_EQ(ReadAll(*root, "subdir\\in.txt"), "in");
  EXPECT_EQ(ReadAll(*root, "sub\\back"), "in");
  EXPECT_EQ(WriteAll(*root, "rel", "new"), "");  // written through to the file
  EXPECT_EQ(Slurp(inside + "\\sub\\in.txt"), "new");
  // Nothing is created through a link.
  EXPECT_NE(WriteAll(*root, "dangling", "x"), "");
  // The target would have been inside the root, so the refusal above is about creating through a
  // link, not about escaping.
  EXPECT_FALSE(Exists(inside + "\\sub\\missing.txt"));

  // Outside, relative or absolute: refused.
  for (const std::string rel : {"up", "abs"}) {
    SCOPED_TRACE(rel);
    auto r = root->OpenRead(rel);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("path escapes from parent"), std::string::npos) << r.error().Text();
    EXPECT_NE(WriteAll(*root, rel, "x"), "");
    EXPECT_FALSE(root->Stat(rel).has_value());
  }
  EXPECT_EQ(Slurp(s / "secret.txt"), "secret");
  auto loop = root->OpenRead("loop1");
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().Text().find("too many levels of symbolic links"), std::string::npos) << loop.error().Text();

  // The link itself: described, renamed and removed as itself.
  auto l = root->Lstat("up");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ(l->type, FileType::kSymlink);
  // This link leads outside and could not be opened, but renaming and removing touch only the
  // link, so both succeed and the secret survives.
  ASSERT_TRUE(root->Rename("up", "up2", false).has_value());
  ASSERT_TRUE(root->Remove("up2").has_value());
  EXPECT_EQ(Slurp(s / "secret.txt"), "secret");
  auto list = root->ReadDir(".");
  ASSERT_TRUE(list.has_value());
  for (const auto& e : *list) {
    if (e.name == "abs" || e.name == "subdir") EXPECT_EQ(e.type, FileType::kSymlink) << e.name;
  }
  // A walk reports links and never follows them.
  std::vector<std::string> seen;
  ASSERT_TRUE(root->Walk(".", [&](const std::string& p, const platform::FileInfo&) {
                      seen.push_back(p);
                      return platform::WalkStep::kContinue;
                    },
                    nullptr)
                  .has_value());
  // The same file could be reached by two paths. It is seen once, under its real folder, and not
  // again through the link "subdir".
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "subdir\\in.txt"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "sub\\in.txt"), 1);
}

TEST(WindowsRootDirTest, WalkVisitsInNameOrderWithinLimits) {
  Scratch s;
  auto root = OpenRoot(s.str());
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->MkdirAll("b\\c", 0755).has_value());
  for (const char* f : {"a.txt", "b\\z.txt", "b\\c\\y.txt", "d.txt"}) EXPECT_EQ(WriteAll(*root, f, "x"), "");
  std::vector<std::string> seen;
  auto visit = [&](const std::string& p, const platform::FileInfo&) {
    seen.push_back(p);
    return platform::WalkStep::kContinue;
  };
  ASSERT_TRUE(root->Walk(".", visit, nullptr).has_value());
  // Each folder comes before its contents, and its contents before the next sibling: all of "b"
  // precedes "d.txt", and "b\\c" with its file precedes "b\\z.txt". The starting point is reported
  // too, as ".".
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a.txt", "b", "b\\c", "b\\c\\y.txt", "b\\z.txt", "d.txt"}));
  seen.clear();
  platform::WalkLimits limits;
  // The start counts as an entry, so four covers ".", "a.txt", "b" and "b\\c". Reaching the limit
  // ends the walk quietly, with success.
  limits.maxEntries = 4;
  ASSERT_TRUE(root->Walk(".", visit, nullptr, limits).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{".", "a.txt", "b", "b\\c"}));
  seen.clear();
  ASSERT_TRUE(root->Walk("b", visit, nullptr).has_value());
  // Paths stay relative to the root even when the walk starts lower down: "b\\c", not "c".
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "b\\c", "b\\c\\y.txt", "b\\z.txt"}));
}

// The fence: a folder and a file no operation may reach, whatever the path.
class WindowsRootDirFenceTest : public ::testing::Test {
 protected:
  // The folders must exist before the fence is built, since it holds open handles to them. A
  // fenced folder is given by its own handle, a fenced file by the handle of its folder and a
  // name.
  void SetUp() override {
    ASSERT_TRUE(platform::MkdirAll(s_ / "data\\inner", 0700).has_value());
    Put(s_ / "data\\config.json", "{}");
    Put(s_ / "key.bin", "key");
    ASSERT_TRUE(platform::MkdirAll(s_ / "work", 0755).has_value());
    auto fence = std::make_shared<platform::Fence>();
    fence->dirs.push_back(platform::DirHandle::Open(s_ / "data").value());
    fence->files.emplace_back(platform::DirHandle::Open(s_.str()).value(), "key.bin");
    fence_ = fence;
    // The root is the whole scratch folder, so the fenced places lie inside it and a refusal must
    // come from the fence, not from the root's boundary.
    root_ = OpenRoot(s_.str(), fence_);
    ASSERT_TRUE(root_);
  }

  // Declared first and so destroyed last, after the root and the fence, which holds open folder
  // handles.
  Scratch s_;
  std::shared_ptr<const platform::Fence> fence_;
  std::unique_ptr<RootDir> root_;
};

TEST_F(WindowsRootDirFenceTest, NoOperationReachesAFencedPlace) {
  for (const std::string rel : {"data\\config.json", "DATA\\Config.json", "work\\..\\data\\config.json",
                                "data\\inner", "data", "key.bin", "KEY.BIN"}) {
    SCOPED_TRACE(rel);
    auto check = [&](const char* op, const auto& r) {
      ASSERT_FALSE(r.has_value()) << op << " succeeded";
      EXPECT_NE(r.error().Text().find("protected location"), std::string::npos) << op << ": " << r.error().Text();
    };
    check("OpenRead", root_->OpenRead(rel));
    // Sorts files from folders by spelling. "data" and "data\\inner" contain "data" without ending
    // in .json and take the other branch; "DATA\\Config.json" has no lower-case "data", and the
    // key files have none at all, so these are checked as files.
    if (rel.find("data") == std::string::npos || rel.ends_with(".json")) {
      check("Create", root_->Create(rel, 0644));
      check("Append", root_->Append(rel, 0644));
    } else {
      EXPECT_FALSE(root_->Create(rel, 0644).has_value());  // a folder, refused as one
    }
    check("Stat", root_->Stat(rel));
    check("Remove", root_->Remove(rel));
    check("RenameFrom", root_->Rename(rel, "work\\taken", false));
  }
  for (const std::string rel : {"data\\new.txt", "data\\inner\\new.txt"}) {
    SCOPED_TRACE(rel);
    // These names do not exist yet, so nothing about the file itself can give it away: the refusal
    // has to come from the fenced folder above it, at either depth.
    auto c = root_->Create(rel, 0644);
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().Text().find("protected location"), std::string::npos) << c.error().Text();
    EXPECT_FALSE(root_->Mkdir(rel, 0755).has_value());
    EXPECT_FALSE(root_->Rename("work", rel, false).has_value());
  }
  EXPECT_FALSE(root_->ReadDir("data").has_value());
  EXPECT_FALSE(root_->Rename("work", "key.bin", false).has_value());  // a fenced file is not replaced
  EXPECT_EQ(Slurp(s_ / "data\\config.json"), "{}");
  EXPECT_EQ(Slurp(s_ / "key.bin"), "key");
  // The refused renames tried to move this folder into the fenced one and onto the fenced file. It
  // must still be where it was.
  EXPECT_TRUE(fs::is_directory(fs::path(Widen(s_ / "work"))));
  EXPECT_FALSE(Exists(s_ / "work\\taken"));
}

TEST_F(WindowsRootDirFenceTest, AFencedFileIsKnownUnderAnotherName) {
  // A hard link is a second name for the same file, made here past the root. Its path has nothing
  // in common with key.bin, so comparing names cannot catch it; the file's identity must.
  if (!::CreateHardLinkW(Widen(s_ / "work\\alias.bin").c_str(), Widen(s_ / "key.bin").c_str(), nullptr)) {
    GTEST_SKIP() << "no hard links on this file system";
  }
  auto r = root_->OpenRead("work\\alias.bin");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("protected location"), std::string::npos) << r.error().Text();
  EXPECT_FALSE(root_->Create("work\\alias.bin", 0644).has_value());
  // Both names share one set of contents, so a Create that truncated the alias would have emptied
  // the key.
  EXPECT_EQ(Slurp(s_ / "key.bin"), "key");
}

TEST_F(WindowsRootDirFenceTest, AFolderHoldingAFencedPlaceCannotMoveOrGo) {
  // Renaming the fenced folder, or the folder that holds the fenced file,
  // would carry the fenced place away from where it is known.
  auto r = root_->Rename("data", "elsewhere", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("protected location"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(fs::is_directory(fs::path(Widen(s_ / "data"))));
  // The counterpart: a folder with an ordinary file in it moves freely, so the refusal is tied to
  // what a folder holds and not to moving folders as such.
  ASSERT_TRUE(root_->MkdirAll("work\\holder", 0755).has_value());
  Put(s_ / "work\\holder\\plain.txt", "p");
  EXPECT_TRUE(root_->Rename("work\\holder", "work\\moved", false).has_value());  // holds nothing fenced
}

TEST_F(WindowsRootDirFenceTest, AWalkDoesNotEnterAFencedFolder) {
  std::vector<std::string> seen, refused;
  ASSERT_TRUE(root_->Walk(".",
                          [&](const std::string& p, const platform::FileInfo&) {
                            seen.push_back(p);
                            return platform::WalkStep::kContinue;
                          },
                          [&](const std::string& p, const base::Error& e) {
                            refused.push_back(p);
                            EXPECT_NE(e.Text().find("protected location"), std::string::npos) << e.Text();
                          })
                  .has_value());
  // The fenced folder is reported once, to the second callback, and the walk as a whole still
  // succeeds. Nothing below it is reported separately.
  EXPECT_EQ(refused, (std::vector<std::string>{"data"}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "data\\config.json"), 0);
  // "work" sorts after "data", so seeing it shows that the walk went on past the refusal.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "work"), 1);
}

// A confirmed inner folder is pinned: neither it nor the folder that holds it
// moves or goes, nothing moves onto it, and work inside it goes on.
TEST(WindowsRootDirPinnedTest, APinnedFolderAndWhatHoldsItStayWhereTheyAre) {
  Scratch s;
  ASSERT_TRUE(platform::MkdirAll(s / "x\\data", 0755).has_value());
  ASSERT_TRUE(platform::MkdirAll(s / "empty", 0755).has_value());
  ASSERT_TRUE(platform::MkdirAll(s / "other", 0755).has_value());
  Put(s / "x\\data\\notes.txt", "notes");
  Put(s / "loose.txt", "loose");
  auto fence = std::make_shared<platform::Fence>();
  // Pinned differs from fenced: reading, removing and adding files inside stays allowed, and just
  // the folder's own place is held fast.
  fence->pinned.push_back(platform::DirHandle::Open(s / "x\\data").value());
  auto root = OpenRoot(s.str(), fence);
  ASSERT_TRUE(root);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"x", "x-away"}, {"x\\data", "data-away"}, {"empty", "x\\data"}}) {
    // The three pairs move the folder that holds the pinned one, the pinned one itself, and
    // another folder onto it.
    auto r = root->Rename(from, to, false);
    ASSERT_FALSE(r.has_value()) << from << " -> " << to;
    EXPECT_NE(r.error().Text().find("protected location"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(ReadAll(*root, "x\\data\\notes.txt"), "notes");
  // Emptied first, so that the refusal to remove the folder on the next line cannot be put down to
  // its still having contents.
  ASSERT_TRUE(root->Remove("x\\data\\notes.txt").has_value());
  EXPECT_FALSE(root->Remove("x\\data").has_value());
  EXPECT_TRUE(fs::is_directory(fs::path(Widen(s / "x\\data"))));
  EXPECT_TRUE(root->Rename("loose.txt", "x\\data\\loose.txt", true).has_value());
  // A folder that neither is pinned nor holds anything pinned moves as usual.
  EXPECT_TRUE(root->Rename("other", "other2", true).has_value());
}

// Hidden names are asked of where the open really led: a link into the hidden
// folder reaches nothing; the plain folder stays readable.
TEST(WindowsRootDirHiddenTest, ALinkIntoAHiddenFolderLeadsNowhere) {
  Scratch s;
  ASSERT_TRUE(platform::MkdirAll(s / ".ssh", 0700).has_value());
  ASSERT_TRUE(platform::MkdirAll(s / "plain", 0755).has_value());
  Put(s / ".ssh\\config", "SECRET");
  Put(s / "plain\\config", "plain");
  auto fence = std::make_shared<platform::Fence>();
  // Matches the text anywhere in the path it is given. "tossh\\config" does not contain "\\.ssh",
  // so the link below is refused only if the question is asked about the place it really leads to.
  fence->hiddenName = [](std::string_view path) { return path.find("\\.ssh") != std::string_view::npos; };
  auto root = OpenRoot(s.str(), fence);
  ASSERT_TRUE(root);
  EXPECT_EQ(ReadAll(*root, "plain\\config"), "plain");
  if (!MakeLink(s / "tossh", ".ssh", true)) GTEST_SKIP() << "this system makes no symbolic links here";
  EXPECT_FALSE(root->OpenRead("tossh\\config").has_value());
  EXPECT_FALSE(root->Create("tossh\\new", 0644).has_value());
  EXPECT_FALSE(root->ReadDir("tossh").has_value());
  EXPECT_FALSE(root->Stat("tossh\\config").has_value());
  // The refused Create must not have left an empty file behind in the hidden folder.
  EXPECT_FALSE(Exists(s / ".ssh\\new"));
  EXPECT_EQ(Slurp(s / ".ssh\\config"), "SECRET");
}

}  // namespace
