#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/dirhandle.h"
#include "platform/paths.h"
#include "support/testsupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;
using ::testing::HasSubstr;

TEST(PathsRelTest, Rel) {
  // A row holds the path that leads from base to target. For /a/b and /a/c the shared part is /a,
  // so one ".." leaves b and then c follows: ../c.
  struct Case {
    const char* base;
    const char* target;
    std::optional<const char*> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"/a", "/a", "."},
      {"/a", "/a/b/c", "b/c"},
      {"/a/b", "/a/c", "../c"},
      {"/a", "/ab", "../ab"},  // a shared prefix is not a shared element
      {"/ab", "/a", "../a"},
      {"/", "/x", "x"},
      {"/", "/", "."},
      {"/a/b/c", "/a", "../.."},
      {"/a/b/c", "/", "../../.."},
      {"/a/b", "/x/y", "../../x/y"},
      {"/a/", "/a/b", "b"},      // cleaned first
      {"//a//b/", "/a/b/c", "c"},
      {"/a/./b/../c", "/a/c/d", "d"},
      {"a/b", "a/b/../c", "../c"},
      {"a", "a/b", "b"},
      {"a", "b", "../b"},
      {".", "a/b", "a/b"},
      {"", "a", "a"},
      {"a/b", ".", "../.."},
      {"a", "../b", "../../b"},
      {"../a", "../a/b", "b"},  // a shared leading ".." is fine
      {"../a", "../b", "../b"},
      {"a", "/b", std::nullopt},  // relative against absolute
      {"/a", "b", std::nullopt},
      {"../a", "b", std::nullopt},  // would have to climb out of an unknown ".."
      {"..", "a", std::nullopt},
      {"../..", "..", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = platform::Rel(c.base, c.target);
    const std::string what = std::string("Rel(\"") + c.base + "\", \"" + c.target + "\")";
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << what << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.want) << what;
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is just when r holds a
      // value.
      ASSERT_FALSE(r.has_value()) << what << " gave " << *r;
      EXPECT_THAT(r.error().Text(), HasSubstr("can't make")) << what;
    }
  }
}

class PathsRelLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A link on the way to the temporary folder would be resolved in every result too, so T must
    // hold the resolved form or the expected paths would not match.
    auto phys = platform::EvalSymlinks(tmp.path());
    ASSERT_TRUE(phys);
    T = *phys;
    std::filesystem::create_directories(T + "/real/sub");
    WriteFile(T + "/real/f", "x");
    Link(T + "/real", "abs");            // absolute
    Link("real/sub", "rel");             // relative
    Link("abs", "chain");                // link to a link
    Link("real/sub/../f", "dotdot");     // ".." after a real folder
    Link("nowhere", "dangling");
    Link("loop2", "loop1");
    Link("loop1", "loop2");
  }
  // The target is stored as text and not looked up, so loop1 can point to loop2 before that
  // exists. A relative target counts from the folder that holds the link, here T. A failed
  // assertion returns from this helper only, and SetUp goes on to its next line.
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (T + "/" + name).c_str()), 0) << name;
  }

  TempDir tmp;
  std::string T;
};

TEST_F(PathsRelLinksTest, EvalSymlinksResolvesEveryLink) {
  const std::pair<std::string, std::string> ok[] = {
      {"real", "real"},
      {"real/", "real"},
      {"real/./sub/..", "real"},
      {"abs", "real"},
      {"abs/f", "real/f"},
      {"rel", "real/sub"},
      {"chain/sub", "real/sub"},
      {"dotdot", "real/f"},
      {"rel/../f", "real/f"},  // ".." applies after the link is followed
  };
  for (const auto& [in, want] : ok) {
    auto r = platform::EvalSymlinks(T + "/" + in);
    ASSERT_TRUE(r.has_value()) << in << ": " << r.error().Text();
    EXPECT_EQ(*r, T + "/" + want) << in;
  }
  const std::pair<std::string, const char*> bad[] = {
      {"missing", "no such file or directory"},
      {"real/missing/deeper", "no such file or directory"},
      {"dangling", "no such file or directory"},
      {"abs/missing", "no such file or directory"},
      {"loop1", "too many levels of symbolic links"},
      {"real/f/x", "not a directory"},
      {"real/f/", "not a directory"},
      {"real/f/..", "not a directory"},
      {std::string("real\0/missing", 13), "invalid argument"},  // would be read as "real"
  };
  for (const auto& [in, err] : bad) {
    auto r = platform::EvalSymlinks(T + "/" + in);
    ASSERT_FALSE(r.has_value()) << in << " gave " << *r;
    EXPECT_THAT(r.error().Text(), HasSubstr(err)) << in;
  }
}

// Paths longer than the first buffer, a FIFO (resolving must not open it for
// reading, which would wait for a writer) and a name that ends like the
// system's mark of a removed file.
TEST_F(PathsRelLinksTest, EvalSymlinksOfLongPathsFifosAndOddNames) {
  std::string deep = T + "/real";
  while (deep.size() < 1500) deep += "/" + std::string(100, 'd');
  std::filesystem::create_directories(deep);
  Link(deep, "todeep");
  ASSERT_EQ(::mkfifo((T + "/real/pipe").c_str(), 0600), 0);
  std::filesystem::create_directories(T + "/real/x (deleted)");
  const std::pair<std::string, std::string> ok[] = {
      {"todeep", deep},
      {deep.substr(T.size() + 1) + "/..", platform::Dir(deep)},
      {"abs/pipe", T + "/real/pipe"},
      {"rel/../x (deleted)", T + "/real/x (deleted)"},
  };
  for (const auto& [in, want] : ok) {
    auto r = platform::EvalSymlinks(T + "/" + in);
    ASSERT_TRUE(r.has_value()) << in << ": " << r.error().Text();
    EXPECT_EQ(*r, want) << in;
  }
  auto held = platform::DirHandle::Open(deep);
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)->CurrentPath(), deep);
}

// The identities told beside the physical path are those of its folders, top
// first, and of what it names, whatever links led there.
TEST_F(PathsRelLinksTest, EvalSymlinksTellsTheIdentityOfEveryFolderOnTheWay) {
  for (const char* in : {"chain/sub", "rel/../f", "dotdot"}) {
    std::vector<platform::FileId> chain;
    auto r = platform::EvalSymlinks(T + "/" + in, &chain);
    ASSERT_TRUE(r) << in << ": " << r.error().Text();
    std::vector<platform::FileId> want;
    std::string prefix = "/";
    auto add = [&](const std::string& p) {
      struct stat st;
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      want.push_back({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    };
    add("/");
    for (size_t at = 1; at <= r->size(); ++at) {
      if (at == r->size() || (*r)[at] == '/') add(r->substr(0, at));
    }
    EXPECT_EQ(chain, want) << in << " -> " << *r;
  }
}

TEST_F(PathsRelLinksTest, LexistsDoesNotFollowTheLastLink) {
  // Only the last element is left unfollowed. abs/f is found through the link abs, while
  // dangling/x has no folder to be looked up in.
  const std::pair<std::string, bool> cases[] = {
      {"real", true},
      {"real/f", true},
      {"abs", true},
      {"dangling", true},  // the link is there even if its target is not
      {"loop1", true},
      {"abs/f", true},
      {"missing", false},
      {"dangling/x", false},
      {"real/f/x", false},
      {std::string("real\0/missing", 13), false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::Lexists(T + "/" + in), want) << in;
  // The rows above all get T in front, so a truly empty path needs its own check.
  EXPECT_FALSE(platform::Lexists(""));
}

}  // namespace

namespace {

// Within answers what Rel answers for containment, clean input or not.
TEST(WithinTest, MatchesElementWiseContainment) {
  struct Case {
    const char* base;
    const char* target;
    bool within;
  };
  // /workshop starts with the letters of /work but is another element, and /work/../etc cleans to
  // /etc, so both lie outside. An absolute base with a relative target, an error for Rel, is
  // simply false here.
  for (const Case& c : std::vector<Case>{{"/work", "/work", true},
                                         {"/work", "/work/a/b", true},
                                         {"/work", "/workshop", false},
                                         {"/work", "/wor", false},
                                         {"/work/", "/work/a", true},
                                         {"/work", "/work/../etc", false},
                                         {"/work", "/work/./a", true},
                                         {"/", "/anything", true},
                                         {"/", "/", true},
                                         {"/a/b", "/a", false},
                                         {"/work", "work/a", false},
                                         {"a", "a/b", true},
                                         {"a", "../a", false}}) {
    EXPECT_EQ(platform::Within(c.base, c.target), c.within) << c.base << " ~ " << c.target;
  }
}

}  // namespace
