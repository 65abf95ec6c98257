/*
 * Checks paths written with forward slashes: cleaning, joining, splitting and making them
 * absolute, and then finding the user's folders from environment variables. The text functions run
 * through tables of input and expected output. Each folder case builds a UserDirsEnv in its own
 * braces, so that object is gone before the next case sets other values, and Must unwraps the
 * result for comparison. The environment and the working folder belong to the whole process, so
 * these tests count on nothing else changing them meanwhile.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/testsupport.h"

namespace {

using testsupport::ScopedEnv;

TEST(PathsTest, Clean) {
  // A ".." removes the element before it, stays when a relative path has none left, and is dropped
  // at the root. In abc/def/../../../ghi/jkl/../../../mno the first three leave one "..", the next
  // three remove jkl and ghi and leave another, so the result is ../../mno. Three dots are an
  // ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      // trailing separators
      {"abc/", "abc"},
      {"a/b/c/", "a/b/c"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      // repeated separators
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"////", "/"},
      // "." elements
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::Clean(in), want) << "Clean(\"" << in << "\")";
}

TEST(PathsTest, Join) {
  // Empty elements add nothing, and if all are empty the result is empty too, not the "." that
  // Clean gives for an empty path. What remains is cleaned as a whole, so a and ../b give b.
  const std::tuple<const char*, const char*, const char*> two[] = {
      {"a", "b", "a/b"},   {"a", "", "a"},      {"", "b", "b"},     {"", "", ""},
      {"/", "a", "/a"},    {"/", "", "/"},      {"a/", "b", "a/b"}, {"a/", "", "a"},
      {"a", "/b", "a/b"},  {"", "/a", "/a"},    {"a", "../b", "b"}, {"a/b", "..", "a"},
      {"a//", "./b/", "a/b"},
  };
  for (const auto& [a, b, want] : two) {
    EXPECT_EQ(platform::Join(a, b), want) << "Join(\"" << a << "\", \"" << b << "\")";
  }
  const std::tuple<const char*, const char*, const char*, const char*> three[] = {
      {"a", "b", "c", "a/b/c"}, {"", "", "", ""},       {"a", "", "c", "a/c"},
      {"", "b", "", "b"},       {"/", "..", "x", "/x"}, {"/home", "u", ".config/", "/home/u/.config"},
  };
  for (const auto& [a, b, c, want] : three) {
    EXPECT_EQ(platform::Join(a, b, c), want) << "Join(\"" << a << "\", \"" << b << "\", \"" << c << "\")";
  }
}

TEST(PathsTest, DirAndBase) {
  // Dir takes what stands before the last slash and cleans it, while Base drops trailing slashes
  // first. So x/ gives x for both, and joining Dir and Base does not always give the path back.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // path, Dir, Base
      {"", ".", "."},
      {".", ".", "."},
      {"/.", "/", "."},
      {"/", "/", "/"},
      {"////", "/", "/"},
      {"/foo", "/", "foo"},
      {"x/", "x", "x"},
      {"abc", ".", "abc"},
      {"abc/def", "abc", "def"},
      {"a/b/.x", "a/b", ".x"},
      {"a/b/c.", "a/b", "c."},
      {"a/b/c.x", "a/b", "c.x"},
      {"../a", "..", "a"},
      {"a/../b/c", "b", "c"},
      {"/a//b//", "/a/b", "b"},
  };
  for (const auto& [in, dir, base] : cases) {
    EXPECT_EQ(platform::Dir(in), dir) << "Dir(\"" << in << "\")";
    EXPECT_EQ(platform::Base(in), base) << "Base(\"" << in << "\")";
  }
}

TEST(PathsTest, IsAbs) {
  EXPECT_TRUE(platform::IsAbs("/"));
  EXPECT_TRUE(platform::IsAbs("/a/b"));
  EXPECT_FALSE(platform::IsAbs(""));
  EXPECT_FALSE(platform::IsAbs("a/b"));
  EXPECT_FALSE(platform::IsAbs("./a"));
  EXPECT_FALSE(platform::IsAbs("../a"));
  // The tilde is a shell notation and counts as an ordinary first character here.
  EXPECT_FALSE(platform::IsAbs("~/a"));
}

TEST(PathsTest, AbsAndWorkingDir) {
  auto wd = platform::WorkingDir();
  ASSERT_TRUE(wd.has_value());
  EXPECT_TRUE(platform::IsAbs(*wd));
  char buf[4096];
  // getcwd returns null if the path and its closing NUL do not fit, so buf is compared only once
  // it has been filled.
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(*wd, buf);

  // An absolute path is only cleaned; a relative one, as below, is put after the working folder as
  // well.
  auto abs = platform::Abs("/a/../b/");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, "/b");
  auto rel = platform::Abs("x/./y/");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, platform::Join(*wd, "x/y"));
}

// Sets the variables the user folders depend on for one test.
struct UserDirsEnv {
  ScopedEnv home, localAppData, xdgData, xdgConfig, xdgCache;
  // All five variables are passed on in every case, those not named as nullopt, so that settings
  // of the machine running the tests do not decide the outcome. The order is home, local
  // application data, then XDG data, config and cache.
  UserDirsEnv(std::optional<std::string> homeV, std::optional<std::string> localAppDataV = std::nullopt,
              std::optional<std::string> xdgDataV = std::nullopt, std::optional<std::string> xdgConfigV = std::nullopt,
              std::optional<std::string> xdgCacheV = std::nullopt)
      : home("HOME", std::move(homeV)),
        localAppData("LOCALAPPDATA", std::move(localAppDataV)),
        xdgData("XDG_DATA_HOME", std::move(xdgDataV)),
        xdgConfig("XDG_CONFIG_HOME", std::move(xdgConfigV)),
        xdgCache("XDG_CACHE_HOME", std::move(xdgCacheV)) {}
};

std::string Must(const base::Result<std::string>& r) {
  // A failed EXPECT_TRUE does not return, so value_or has to cover the error case. Its marker
  // equals no expected path, and the caller's comparison then fails as well.
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or("<error>");
}

TEST(PathsTest, UserAppDataDirPrefersLocalAppDataThenXdgThenHome) {
  {
    UserDirsEnv env("/home/u", "/lad", "/xdg-data");
    EXPECT_EQ(Must(platform::UserAppDataDir()), "/lad");
  }
  {
    UserDirsEnv env("/home/u", std::nullopt, "/xdg-data");
    EXPECT_EQ(Must(platform::UserAppDataDir()), "/xdg-data");
  }
  {
    UserDirsEnv env("/home/u", "", "/xdg-data");  // empty counts as unset
    EXPECT_EQ(Must(platform::UserAppDataDir()), "/xdg-data");
  }
  {
    UserDirsEnv env("/home/u");
    EXPECT_EQ(Must(platform::UserAppDataDir()), "/home/u/.local/share");
  }
  {
    UserDirsEnv env("/home/u", std::nullopt, "");
    EXPECT_EQ(Must(platform::UserAppDataDir()), "/home/u/.local/share");
  }
  {
    // A relative value is an error and does not fall back to HOME, although HOME is set. Using it
    // would make the folder depend on where the program was started.
    UserDirsEnv env("/home/u", std::nullopt, "relative/data");
    EXPECT_FALSE(platform::UserAppDataDir().has_value());
  }
}

TEST(PathsTest, UserConfigAndCacheDirsUseXdgThenHome) {
  {
    UserDirsEnv env("/home/u", std::nullopt, std::nullopt, "/cfg", "/cache");
    EXPECT_EQ(Must(platform::UserConfigDir()), "/cfg");
    EXPECT_EQ(Must(platform::UserCacheDir()), "/cache");
  }
  {
    // HomeDir gives the variable back as it stands, with its trailing slash, while the folders
    // built from it come out cleaned.
    UserDirsEnv env("/home/u/");
    EXPECT_EQ(Must(platform::UserConfigDir()), "/home/u/.config");
    EXPECT_EQ(Must(platform::UserCacheDir()), "/home/u/.cache");
    EXPECT_EQ(Must(platform::HomeDir()), "/home/u/");
  }
  {
    UserDirsEnv env("/home/u", std::nullopt, std::nullopt, "", "");
    EXPECT_EQ(Must(platform::UserConfigDir()), "/home/u/.config");
    EXPECT_EQ(Must(platform::UserCacheDir()), "/home/u/.cache");
  }
  {
    // LOCALAPPDATA is for application data only.
    UserDirsEnv env("/home/u", "/lad");
    EXPECT_EQ(Must(platform::UserConfigDir()), "/home/u/.config");
  }
  {
    UserDirsEnv env("/home/u", std::nullopt, std::nullopt, "cfg", "cache");
    EXPECT_FALSE(platform::UserConfigDir().has_value());
    EXPECT_FALSE(platform::UserCacheDir().has_value());
  }
}

TEST(PathsTest, ExecutablePathIsAbsoluteAndExists) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  EXPECT_TRUE(platform::IsAbs(*exe)) << *exe;
  EXPECT_TRUE(testsupport::FileExists(*exe)) << *exe;
  // This ties the test to the name of the program it is linked into; renaming that program means
  // changing this line.
  EXPECT_EQ(platform::Base(*exe), "unit_base");
}

}  // namespace
