// Path syntax on Windows: volumes (drive letters, UNC shares, the device forms
// that start with two separators and "?" or "."), both separators read and a
// backslash written, and elements compared without regard to letter case.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win32/wide.h"

namespace {

using Case = std::pair<const char*, const char*>;

TEST(WindowsPathsTest, Clean) {
  // The volume is set apart first and ".." works only on the rest. In c:abc\..\..\.\.\..\def the
  // first ".." removes abc and two remain, giving c:..\..\def, as the path counts from the drive's
  // current folder. In \\i\..\c$ the ".." stands in the place of the share name, so it is part of
  // the volume and stays.
  const Case cases[] = {
      {"", "."},
      {"a/b/../c", "a\\c"},
      {"a\\\\b\\.\\c\\", "a\\b\\c"},
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:/", "c:\\"},
      {"c:\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"},
      {"\\", "\\"},
      {"/", "\\"},
      {"\\..\\a", "\\a"},
      // Two leading separators without a share are no UNC volume.
      {"//abc", "\\abc"},
      {"///abc", "\\abc"},
      {"//abc//", "\\abc"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/", "\\\\host\\share\\"},
      {"\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
      {"\\\\i\\..\\c$", "\\\\i\\..\\c$"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"\\\\?\\UNC\\host\\share\\x\\..", "\\\\?\\UNC\\host\\share\\"},
      {"\\\\.\\COM1", "\\\\.\\COM1"},
      // A first element with a colon must not turn into a drive.
      {"a\\..\\c:", ".\\c:"},
      {"a\\..\\c:x\\y", ".\\c:x\\y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::Clean(in), want) << "Clean(\"" << in << "\")";
}

TEST(WindowsPathsTest, IsAbs) {
  // A drive needs a separator after it: c:a counts from the current folder of that drive, and \a
  // from the root of the current one. A share is absolute even with nothing after it, but a host
  // alone is no volume.
  const std::pair<const char*, bool> cases[] = {
      {"C:\\", true},          {"c:\\a", true},          {"c:/a", true},           {"c:", false},
      {"c:a", false},          {"\\a", false},           {"/a", false},            {"a", false},
      {"", false},             {"\\\\host\\share", true}, {"\\\\host\\share\\x", true}, {"\\\\host", false},
      {"\\\\?\\C:\\x", true},  {"\\\\.\\NUL", true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::IsAbs(in), want) << "IsAbs(\"" << in << "\")";
}

TEST(WindowsPathsTest, JoinDirAndBase) {
  // No separator is put between a bare drive and a name, since C:\f would mean the root of the
  // drive and not its current folder.
  const struct {
    const char* a;
    const char* b;
    const char* want;
  } joins[] = {
      {"", "", ""},
      {"a", "b", "a\\b"},
      {"a/", "b", "a\\b"},
      {"C:", "f", "C:f"},
      {"C:", "\\f", "C:\\f"},
      {"C:\\", "a", "C:\\a"},
      {"\\", "\\a", "\\a"},  // never "\\a" as the start of a UNC path
      {"C:\\a", "..\\..\\b", "C:\\b"},
  };
  for (const auto& j : joins) EXPECT_EQ(platform::Join(j.a, j.b), j.want) << j.a << " + " << j.b;
  EXPECT_EQ(platform::Join("C:\\", "a", "b"), "C:\\a\\b");

  // A parent does not go above the volume: a share is its own parent, and a file directly in it
  // gives the share with a separator at the end, its root.
  const Case dirs[] = {
      {"c:\\a\\b", "c:\\a"}, {"c:a\\b", "c:a"},
      {"c:", "c:."},         {"a", "."},
      {"\\\\host\\share", "\\\\host\\share"}, {"\\\\host\\share\\a", "\\\\host\\share\\"},
      {"c:/a/b/", "c:\\a\\b"},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(platform::Dir(in), want) << "Dir(\"" << in << "\")";

  // The volume is taken off before the last element is looked for. For c: nothing is left and a
  // separator is the answer, while a path that was empty from the start gives ".".
  const Case bases[] = {
      {"", "."}, {"c:\\a\\b", "b"}, {"c:\\a\\b\\", "b"}, {"c:/a/b", "b"}, {"c:\\", "\\"}, {"c:", "\\"}, {"a", "a"},
      {"\\\\host\\share\\f.txt", "f.txt"},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(platform::Base(in), want) << "Base(\"" << in << "\")";
}

TEST(WindowsPathsTest, RelAndWithinIgnoreLetterCase) {
  // Letter case is ignored in comparing, but the result keeps the target's spelling, as in A.TXT.
  // Two shares on one host are different volumes, so no relative path joins them. A result from
  // Rel does not mean containment: ..\Workshop\a.txt is a valid answer, yet the target lies
  // outside.
  const struct {
    const char* base;
    const char* target;
    const char* rel;  // nullptr: an error
    bool within;
  } cases[] = {
      {"C:\\Work", "c:\\work\\A.TXT", "A.TXT", true},
      {"C:\\Work", "C:\\Work", ".", true},
      {"C:\\Work", "C:\\Workshop\\a.txt", "..\\Workshop\\a.txt", false},
      {"C:\\Work\\sub", "C:\\Work", "..", false},
      {"C:\\", "c:\\x\\y", "x\\y", true},
      {"C:\\Work", "D:\\Work\\x", nullptr, false},  // another volume
      {"C:\\Work", "Work\\x", nullptr, false},      // one absolute, one not
      {"\\\\host\\share\\a", "\\\\HOST\\Share\\a\\b", "b", true},
      {"\\\\host\\share\\a", "\\\\host\\other\\a", nullptr, false},
      {"C:\\Ärger", "c:\\ärger\\x", "x", true},  // beyond ASCII
      {"C:\\a\\..\\b", "C:\\b\\c", "c", true},
  };
  for (const auto& c : cases) {
    auto rel = platform::Rel(c.base, c.target);
    if (c.rel) {
      ASSERT_TRUE(rel.has_value()) << c.base << " -> " << c.target << ": " << rel.error().Text();
      EXPECT_EQ(*rel, c.rel) << c.base << " -> " << c.target;
    } else {
      EXPECT_FALSE(rel.has_value()) << c.base << " -> " << c.target << " gave " << *rel;
    }
    EXPECT_EQ(platform::Within(c.base, c.target), c.within) << c.base << " contains " << c.target;
  }
}

TEST(WindowsPathsTest, AbsUsesTheSystemsFullPath) {
  auto wd = platform::WorkingDir();
  ASSERT_TRUE(wd.has_value());
  EXPECT_TRUE(platform::IsAbs(*wd)) << *wd;
  EXPECT_EQ(platform::Abs("C:\\a\\..\\b\\"), "C:\\b");
  EXPECT_EQ(platform::Abs("x\\y"), platform::Join(*wd, "x\\y"));
  // The explicit length keeps the NUL in the string. Without it the text would end after C:\a and
  // be accepted.
  EXPECT_FALSE(platform::Abs(std::string("C:\\a\0b", 7)).has_value());
}

TEST(WindowsPathsTest, UserFoldersAndExecutable) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(platform::IsAbs(*exe)) << *exe;
  // Lower case makes the check independent of how the program's name was spelled.
  EXPECT_EQ(platform::ToLowerUnicode(platform::Base(*exe)), "unit_base.exe");
  EXPECT_EQ(platform::SystemName(), "windows");
  EXPECT_EQ(platform::ExecutableSuffix(), ".exe");
}

TEST(WindowsPathsTest, EvalSymlinksGivesTheStoredNameAndLexistsSeesFiles) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / L"veldrin-paths-Test";
  // A failed ASSERT_TRUE below returns before the last remove_all, so an earlier run may have left
  // its folder behind.
  fs::remove_all(dir);
  fs::create_directories(dir / L"Sub Dir");
  const std::string stored = platform::win32::Narrow(dir.wstring());
  // The lookup starts from a spelling that differs from the stored one, so a function that merely
  // handed its input back would fail the check of Sub Dir.
  const std::string lower = platform::ToLowerUnicode(stored);

  auto eval = platform::EvalSymlinks(lower + "\\sub dir");
  ASSERT_TRUE(eval.has_value()) << eval.error().Text();
  // The folders above are compared in lower case, and only the last element, created here with
  // known capitals, is compared exactly.
  EXPECT_EQ(platform::ToLowerUnicode(*eval), lower + "\\sub dir");
  EXPECT_EQ(platform::Base(*eval), "Sub Dir");  // the case the file system keeps

  auto missing = platform::EvalSymlinks(stored + "\\missing\\x");
  EXPECT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::Lexists(stored + "\\Sub Dir"));
  EXPECT_FALSE(platform::Lexists(stored + "\\missing"));
  // The length 4 ends the string with the NUL. Cut off there, it would name the root of drive C,
  // which normally exists.
  EXPECT_FALSE(platform::Lexists(std::string("C:\\\0x", 4)));
  fs::remove_all(dir);
}

TEST(WindowsTextTest, WideConversionsRepairWhatIsInvalid) {
  using platform::win32::Narrow;
  using platform::win32::Widen;
  const std::string samples[] = {"", "plain", "中文路径", "emoji 😀 outside the BMP", "Ärger"};
  for (const auto& s : samples) EXPECT_EQ(Narrow(Widen(s)), s);
  // U+1F600 lies beyond 16 bits and takes two units. Less 0x10000 it is 0xF600; the upper ten
  // bits, 0x3D, are added to 0xD800 and the lower ten, 0x200, to 0xDC00.
  EXPECT_EQ(Widen("😀"), std::wstring({wchar_t(0xD83D), wchar_t(0xDE00)}));
  // The literals are split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(Narrow(Widen("a\xff" "b")), "a\xEF\xBF\xBD" "b");                 // invalid UTF-8 → U+FFFD
  EXPECT_EQ(Narrow(std::wstring({L'a', wchar_t(0xD800), L'b'})), "a\xEF\xBF\xBD" "b");  // lone surrogate
  // Each letter is mapped without regard to its place, so the sigma at the end of a word becomes σ
  // and not ς. The invalid byte stays as it is, unlike in the conversions above, which replace it.
  EXPECT_EQ(platform::ToLowerUnicode("ÄÖÜ ΣΑΣ ABC \xff"), "äöü σασ abc \xff");
}

}  // namespace
