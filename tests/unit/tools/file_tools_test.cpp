// The workspace file tools called through tools/call on a confirmed workspace:
// create_directory, get_file_info, read_multiple_files, move_file, edit_block
// and start_search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "unit/tools/file_tools_fixture.h"
#include "unit/tools/toolserver_fixture.h"

namespace tools::testing {
namespace {

using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- create_directory ----

TEST_F(FileToolsTest, CreateDirectoryMakesMissingParentsAndAcceptsAnExistingOne) {
  // Round 0 has to build three levels at once; round 1 repeats the request on the finished folder
  // and must give the same success text, so a client can ask twice without harm.
  const std::string deep = ws + "/a/b/c";
  for (int round = 0; round < 2; ++round) {
    auto r = Run("create_directory", Obj({{"path", S(deep)}}));
    EXPECT_FALSE(r.isError) << "round " << round << ": " << r.text;
    EXPECT_EQ(r.text, "目录已创建");
    EXPECT_TRUE(fs::is_directory(deep));
  }

  // An existing path counts as success when it is a folder, not when it is a plain file, and the
  // refused call must leave the file's bytes alone.
  WriteFile(ws + "/plain", "keep");
  auto onFile = Run("create_directory", Obj({{"path", S(ws + "/plain")}}));
  EXPECT_TRUE(onFile.isError) << "a file is not a directory that exists";
  EXPECT_EQ(ReadFile(ws + "/plain"), "keep");
}

TEST_F(FileToolsTest, CreateDirectoryOutsideIsRefusedByTheGate) {
  auto r = Refused("create_directory", Obj({{"path", S(W + "/outside/x")}}), "BLOCKED_WHITELIST");
  EXPECT_THAT(r.text, StartsWith(kWhitelistRefusal));
  // The check is on /outside and not on /outside/x: the tool creates missing parents, so a refusal
  // that came too late would already have left the parent behind.
  EXPECT_FALSE(FileExists(W + "/outside"));
}

// ---- read_multiple_files ----

TEST_F(FileToolsTest, ReadMultipleFilesRefusesMoreThanTwentyBeforeReading) {
  std::vector<std::string> paths;
  // The first does not exist: reading anything would fail on it first.
  for (int i = 0; i < 21; ++i) paths.push_back(ws + "/f" + std::to_string(i));
  for (int i = 1; i < 21; ++i) WriteFile(paths[i], "x");
  auto r = Run("read_multiple_files", Obj({{"paths", Strings(paths)}}));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "一次最多读取 20 个文件");
}

TEST_F(FileToolsTest, ReadMultipleFilesTotalLimitIsOneMiB) {
  // Twenty files, each its own letter, together exactly one MiB.
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  size_t total = 0;
  for (int i = 0; i < 20; ++i) {
    // 1048576 / 20 rounds down to 52428 bytes for the first 19 files, 996132 together; the last
    // file takes the remaining 52444, so the sum lands exactly on the limit.
    const size_t size = i < 19 ? kMiB / 20 : kMiB - total;
    contents.push_back(std::string(size, static_cast<char>('a' + i)));
    total += size;
    paths.push_back(ws + "/part" + std::to_string(i + 10));
    WriteFile(paths.back(), contents.back());
  }
  ASSERT_EQ(total, kMiB);
  auto r = Run("read_multiple_files", Obj({{"paths", Strings(paths)}}));
  ASSERT_FALSE(r.isError) << r.text.substr(0, 200);
  Json out = Parsed(r);
  ASSERT_EQ(out.Members().size(), 20u);
  for (int i = 0; i < 20; ++i) {
    const Json* v = out.Find(paths[i]);
    ASSERT_NE(v, nullptr) << paths[i];
    // Compared inside EXPECT_TRUE so that a failure prints the path and not two strings of some 52
    // KB.
    EXPECT_TRUE(v->AsString() == contents[i]) << paths[i] << " holds another file's content";
  }

  // One byte more, 1048577 in all, and the whole call fails. No single file comes near the limit;
  // it is the sum that counts.
  WriteFile(paths.back(), contents.back() + "!");
  auto over = Run("read_multiple_files", Obj({{"paths", Strings(paths)}}));
  EXPECT_TRUE(over.isError);
  EXPECT_EQ(over.text, "合计内容超过 1MB");
}

TEST_F(FileToolsTest, ReadMultipleFilesRepeatedAndMissingPaths) {
  WriteFile(ws + "/a.txt", "A");
  WriteFile(ws + "/b.txt", "B");
  // Three requests for two files: a repeated path gives one member, and members stand in the order
  // of first request. Quote builds the expected keys because separators in a Windows path need
  // escaping in JSON.
  auto r = Run("read_multiple_files", Obj({{"paths", Strings({ws + "/a.txt", ws + "/b.txt", ws + "/a.txt"})}}));
  ASSERT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text, "{" + base::json::Quote(ws + "/a.txt") + R"(:"A",)" + base::json::Quote(ws + "/b.txt") + R"(:"B"})");

  // One missing file fails the call as a whole, even though a.txt could be read.
  auto missing = Run("read_multiple_files", Obj({{"paths", Strings({ws + "/a.txt", ws + "/gone.txt"})}}));
  EXPECT_TRUE(missing.isError);
  EXPECT_THAT(missing.text, HasSubstr(kNoSuchFile));
}

TEST_F(FileToolsTest, ReadMultipleFilesWithoutAListOfPathsIsRefusedByToolPolicy) {
  WriteFile(ws + "/a.txt", "A");
  const std::string a = base::json::Quote(ws + "/a.txt");
  // Each entry is spliced in as raw JSON: a number beside a good path, null alone, an empty string
  // beside a good path, an empty list, and a bare string in place of a list. One bad element is
  // enough to refuse the whole list, although a.txt itself lies in the workspace.
  for (const std::string& paths : std::vector<std::string>{"[" + a + ",7]", "[null]", "[" + a + R"(,""])", "[]", a}) {
    const Json args = base::json::Parse(R"({"paths":)" + paths + "}").value();
    auto r = Refused("read_multiple_files", args, "BLOCKED_WHITELIST");
    EXPECT_EQ(r.text, kNotConfinable) << paths;
  }
}

// ---- move_file ----

TEST_F(FileToolsTest, MoveFileIntoAMissingFolderCreatesIt) {
  WriteFile(ws + "/from.txt", "moved");
  auto r = Run("move_file", Obj({{"source", S(ws + "/from.txt")}, {"destination", S(ws + "/new/sub/to.txt")}}));
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text, "文件已移动");
  EXPECT_FALSE(FileExists(ws + "/from.txt"));
  EXPECT_EQ(ReadFile(ws + "/new/sub/to.txt"), "moved");
}

TEST_F(FileToolsTest, MoveFileNeverReplacesWhatIsThere) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dest)> make;
  };
  const Case cases[] = {
      {"file", [](const std::string& d) { WriteFile(d, "already here"); }},
      {"folder", [](const std::string& d) { fs::create_directories(d); }},
  };
  for (const Case& c : cases) {
    // Names differ per case, so both destinations can still be checked after the loop.
    const std::string src = ws + "/src-" + c.name, dest = ws + "/dest-" + c.name;
    WriteFile(src, "source");
    c.make(dest);
    auto r = Run("move_file", Obj({{"source", S(src)}, {"destination", S(dest)}}));
    EXPECT_TRUE(r.isError) << c.name;
    EXPECT_EQ(r.text, "目标已存在或不可访问，不覆盖") << c.name;
    EXPECT_EQ(ReadFile(src), "source") << c.name;
  }
  EXPECT_EQ(ReadFile(ws + "/dest-file"), "already here");
  // A folder as destination does not mean "move into it", as the mv command would take it: the
  // folder must stay empty.
  EXPECT_TRUE(fs::is_empty(ws + "/dest-folder"));
}


TEST_F(FileToolsTest, MoveFileAcrossWhitelistRootsIsRefused) {
  const std::string ws2 = W + "/ws2";
  // Both roots are allowed, so the gate has no ground to refuse and the answer comes from the move
  // itself, which wants source and destination under the same root.
  Authorize({ws, ws2});
  WriteFile(ws + "/a.txt", "stay");
  auto r = Run("move_file", Obj({{"source", S(ws + "/a.txt")}, {"destination", S(ws2 + "/a.txt")}}));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "暂不支持跨白名单根目录移动");
  EXPECT_EQ(ReadFile(ws + "/a.txt"), "stay");
  EXPECT_FALSE(FileExists(ws2 + "/a.txt"));
}

TEST_F(FileToolsTest, MoveFileOfAMissingSourceIsASystemError) {
  auto r = Run("move_file", Obj({{"source", S(ws + "/none.txt")}, {"destination", S(ws + "/to.txt")}}));
  EXPECT_TRUE(r.isError);
  EXPECT_THAT(r.text, HasSubstr(kNoSuchFile));
  EXPECT_FALSE(FileExists(ws + "/to.txt"));
}

// ---- edit_block ----


TEST_F(EditBlockTest, MatchCountMustEqualTheExpectedReplacements) {
  struct Case {
    const char* name;
    std::vector<Json::Member> args;
    std::string text;
    std::string after;  // the file afterwards
  };
  // Holds "one" twice, "two" once and the letter o three times, which gives the cases their
  // counts.
  const std::string before = "one two one";
  // The count must be equal, not merely reached. An expectation of 0 is refused even when nothing
  // is found, a negative one is compared and printed as given, and a number sent as text falls
  // back to the default of 1. A missing old_string gets the same answer as an empty one.
  const Case cases[] = {
      {"default expects one", {{"old_string", S("one")}, {"new_string", S("1")}}, "找到 2 个匹配，预期 1 个；未修改", before},
      {"two expected",
       {{"old_string", S("one")}, {"new_string", S("1")}, {"expected_replacements", Json::Int(2)}},
       "已替换 2 处",
       "1 two 1"},
      {"single match", {{"old_string", S("two")}, {"new_string", S("2")}}, "已替换 1 处", "one 2 one"},
      {"zero expected, absent",
       {{"old_string", S("six")}, {"new_string", S("6")}, {"expected_replacements", Json::Int(0)}},
       "找到 0 个匹配，预期 0 个；未修改",
       before},
      {"zero expected, present",
       {{"old_string", S("two")}, {"new_string", S("2")}, {"expected_replacements", Json::Int(0)}},
       "找到 1 个匹配，预期 0 个；未修改",
       before},
      {"negative expected",
       {{"old_string", S("one")}, {"new_string", S("1")}, {"expected_replacements", Json::Int(-2)}},
       "找到 2 个匹配，预期 -2 个；未修改",
       before},
      {"expected as text is ignored",
       {{"old_string", S("one")}, {"new_string", S("1")}, {"expected_replacements", S("2")}},
       "找到 2 个匹配，预期 1 个；未修改",
       before},
      {"absent once", {{"old_string", S("three")}, {"new_string", S("3")}}, "找到 0 个匹配，预期 1 个；未修改", before},
      {"empty old_string", {{"old_string", S("")}, {"new_string", S("x")}}, "old_string 不能为空", before},
      {"no old_string", {{"new_string", S("x")}}, "old_string 不能为空", before},
      {"three single letters",
       {{"old_string", S("o")}, {"new_string", S("0")}, {"expected_replacements", Json::Int(3)}},
       "已替换 3 处",
       "0ne tw0 0ne"},
  };
  for (const Case& c : cases) {
    WriteFile(file, before);
    auto r = Edit(file, c.args);
    EXPECT_EQ(r.text, c.text) << c.name;
    // Success is read off the expected text: rfind with start 0 can match at the front alone, so a
    // text beginning with 已替换 gives 0 and means no error, while one beginning with 找到 gives npos
    // and means an error.
    EXPECT_EQ(r.isError, c.text.rfind("已替换", 0) != 0) << c.name;
    EXPECT_EQ(ReadFile(file), c.after) << c.name;
    ExpectOnlyTheFile();
  }
}

TEST_F(EditBlockTest, MatchesDoNotOverlap) {
  // "aa" starts at offsets 0, 1 and 2, so counting overlaps would find 3 and refuse the edit.
  // Counting on from the end of each match finds 2, at offsets 0 and 2.
  WriteFile(file, "aaaa");
  auto r = Edit(file, {{"old_string", S("aa")}, {"new_string", S("b")}, {"expected_replacements", Json::Int(2)}});
  EXPECT_EQ(r.text, "已替换 2 处");
  EXPECT_EQ(ReadFile(file), "bb");
}

TEST_F(EditBlockTest, SizeLimits) {
  // Exactly one MiB, before and after, is fine.
  std::string exact(kMiB, '.');
  // Dots elsewhere make "abc" the single match. Three bytes replace three, so the size stays at
  // 1048576 and the limits on input and result are both met exactly.
  exact.replace(10, 3, "abc");
  WriteFile(file, exact);
  auto r = Edit(file, {{"old_string", S("abc")}, {"new_string", S("xyz")}});
  EXPECT_EQ(r.text, "已替换 1 处");
  std::string want = exact;
  want.replace(10, 3, "xyz");
  EXPECT_TRUE(ReadFile(file) == want);

  // Growing it by one byte is not.
  r = Edit(file, {{"old_string", S("xyz")}, {"new_string", S("wxyz")}});
  // "wxyz" is one byte longer than "xyz", so the result would be 1048577 bytes. The file itself
  // still passes the input limit, which leaves the limit on the result to refuse.
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "替换后的文件超过 1MB");
  EXPECT_TRUE(ReadFile(file) == want) << "a refused edit leaves the file alone";
  ExpectOnlyTheFile();

  WriteFile(file, want + "!");
  // Removing "xyz" would leave 1048577 - 3 = 1048574 bytes, within the limit, so the refusal can
  // come from the input size alone.
  r = Edit(file, {{"old_string", S("xyz")}, {"new_string", S("")}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "编辑文件不能超过 1MB") << "the input limit holds even when the edit would shrink it";
  EXPECT_EQ(ReadFile(file).size(), kMiB + 1);
  ExpectOnlyTheFile();
}




TEST_F(EditBlockTest, MissingFileIsASystemError) {
  auto r = Edit(dir + "/nope.txt", {{"old_string", S("a")}, {"new_string", S("b")}});
  EXPECT_TRUE(r.isError);
  EXPECT_THAT(r.text, HasSubstr(kNoSuchFile));
  // A failed edit must not create the file it was asked to change, nor leave a helper file in the
  // folder.
  EXPECT_TRUE(ListDir(dir).empty());
}

// ---- start_search ----


TEST_F(StartSearchTest, PatternMustBeNonEmptyText) {
  for (const char* pattern : {R"("")", "7", "null", ""}) {
    // The last entry is an empty C string, so *pattern is 0 and the key is left out; the others
    // are pasted in as raw JSON. A missing, an empty and a non-text pattern thus get the same
    // answer.
    std::string args = R"({"path":)" + base::json::Quote(ws) + (*pattern ? std::string(R"(,"pattern":)") + pattern : "") + "}";
    auto r = Run("start_search", base::json::Parse(args).value());
    EXPECT_TRUE(r.isError) << args;
    EXPECT_EQ(r.text, "搜索内容不能为空") << args;
  }
}

TEST_F(StartSearchTest, NamesMatchCaseInsensitivelyWithFullPaths) {
  const std::string s = ws + "/s";
  fs::create_directories(s + "/read_stuff");
  // The contents hold the pattern here and in notes.txt to show that a name search does not look
  // inside files. The full path of inner.txt contains read_stuff, but the match is on the entry's
  // own name.
  WriteFile(s + "/read_stuff/inner.txt", "read");
  WriteFile(s + "/readme.md", "");
  WriteFile(s + "/READY.log", "");
  WriteFile(s + "/notes.txt", "read read");
  for (const char* type : {"files", "file"}) {
    // Hits come in byte order of their names: R sorts before r, and the underscore of read_stuff
    // (0x5F) before the m of readme.md (0x6D).
    auto out = Parse(Search(s, "READ", type));
    EXPECT_THAT(out.hits, ElementsAre(Name(s + "/READY.log"), Name(s + "/read_stuff"), Name(s + "/readme.md"))) << type;
    EXPECT_FALSE(out.truncated);
    EXPECT_EQ(out.visited, 6) << "the start, four entries and the one inside read_stuff";
  }
}

TEST_F(StartSearchTest, ContentLinesAreNumberedTrimmedAndCut) {
  const std::string c = ws + "/c";
  fs::create_directories(c);
  // Line 1 shrinks when lowered (the Kelvin sign becomes "k") and line 3 holds
  // a stray byte: the line numbering must not drift.
  WriteFile(c + "/notes.txt",
            "alpha abc \u212A\r\n"                // 1: "abc" is not "äbc"
            "x äbc y\r\n"                         // 2
            "\xC3\n"                              // 3
            "äbc" + std::string(600, 'z') + "\n"  // 4: cut at 500 bytes
            "tail ÄbC");                           // 5: no final line break
  WriteFile(c + "/.env", "äbc secret\n");  // a sensitive file is never read
  auto out = Parse(Search(c, "ÄBC"));
  EXPECT_THAT(out.hits, ElementsAre(Hit{c + "/notes.txt", 2, "x äbc y"},
                                    Hit{c + "/notes.txt", 4, "äbc" + std::string(496, 'z')},
                                    Hit{c + "/notes.txt", 5, "tail ÄbC"}));
  EXPECT_FALSE(out.truncated);
}

TEST_F(StartSearchTest, StopsAtOneHundredResults) {
  const std::string m = ws + "/many";
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += "hit " + std::to_string(i) + "\n";
  WriteFile(m + "/a.txt", sixty);
  WriteFile(m + "/b.txt", sixty);
  WriteFile(m + "/c.txt", sixty);
  auto out = Parse(Search(m, "hit"));
  ASSERT_EQ(out.hits.size(), 100u);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.hits[59], (Hit{m + "/a.txt", 60, "hit 60"}));
  EXPECT_EQ(out.hits[99], (Hit{m + "/b.txt", 40, "hit 40"}));
}

TEST_F(StartSearchTest, VisitsAtMostTwentyThousandEntries) {
  // Counting entries must not depend on the machine's speed: a sanitizer build
  // may need more than the usual 5 s for 20,000 of them.
  if (testsupport::UnderWine()) {
    GTEST_SKIP() << "each file searched costs Wine some hundreds of server requests: 20,000 take minutes there";
  }
  s->searchTimeLimit = std::chrono::minutes(2);
  const std::string big = ws + "/big";
  // The start and 19999 files: exactly the limit, so nothing is cut.
  MakeEmptyFiles(big, 0, 19999);
  auto out = Parse(Search(big, "nomatch"));
  EXPECT_TRUE(out.hits.empty());
  EXPECT_EQ(out.visited, 20000);
  EXPECT_FALSE(out.truncated);

  // The range ends before its second number, so this adds f19999 to f20009: with the start, 20011
  // entries.
  MakeEmptyFiles(big, 19999, 20010);
  auto r = Search(big, "nomatch");
  // The entry that goes past the limit is counted before the walk stops, hence 20001 and not
  // 20000.
  EXPECT_EQ(r.text, R"({"results":[],"truncated":true,"visited":20001})");

  // However the folder is read, what is visited is the first names in order.
  auto names = Parse(Search(big, "f0", "files"));
  // "f0" fits f00000 to f09999, far more than the 100 results allowed, so the hits kept must be
  // the first in name order.
  ASSERT_EQ(names.hits.size(), 100u);
  EXPECT_EQ(names.hits.front(), Name(big + "/f00000"));
  EXPECT_EQ(names.hits.back(), Name(big + "/f00099"));
}

TEST_F(StartSearchTest, StartThatDoesNotExistFindsNothing) {
  // The path lies in the workspace, so the gate lets it through; a missing start is then an empty
  // result and not an error, and is not counted as visited.
  auto r = Search(ws + "/not/here", "x");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, R"({"results":[],"truncated":false,"visited":0})");
}


TEST_F(StartSearchTest, FilesOverOneMiBAreSkipped) {
  const std::string z = ws + "/sizes";
  const std::string head = "needle\n";
  WriteFile(z + "/exact.txt", head + std::string(kMiB - head.size(), '.'));
  WriteFile(z + "/over.txt", head + std::string(kMiB + 1 - head.size(), '.'));
  auto out = Parse(Search(z, "needle"));
  EXPECT_THAT(out.hits, ElementsAre(Hit{z + "/exact.txt", 1, "needle"}));
}

TEST_F(StartSearchTest, AnOverlongLineEndsTheScanOfItsFile) {
  const std::string l = ws + "/long";
  // 65535 bytes and a line break fit; 65536 and a line break do not.
  WriteFile(l + "/a.txt", "needle 1\n" + std::string(65536, 'x') + "\nneedle 3\n");
  WriteFile(l + "/b.txt", "needle" + std::string(65535 - 6, 'y') + "\nneedle 2\n");
  auto out = Parse(Search(l, "needle"));
  EXPECT_THAT(out.hits, ElementsAre(Hit{l + "/a.txt", 1, "needle 1"},
                                    Hit{l + "/b.txt", 1, "needle" + std::string(494, 'y')},
                                    Hit{l + "/b.txt", 2, "needle 2"}));
}

TEST_F(StartSearchTest, TheProgramsOwnFilesAreNeverSearched) {
  // A workspace that holds the data directory (config.json, audit.log) and the
  // secret-store key folder. The audit log already names the pattern when the
  // walk starts, so reading it would report the search itself.
  const std::string home = platform::EvalSymlinks(settings.tmp.path()).value_or(settings.tmp.path());
  // Makes the test's whole temporary folder the workspace, so the program's own folders lie inside
  // what may be searched.
  Authorize({home});
  ASSERT_TRUE(fs::is_directory(home + "/data"));
  WriteFile(home + "/mine.txt", "marker-7f3\n");
  auto content = Parse(Search(home, "marker-7f3"));
  EXPECT_THAT(content.hits, ElementsAre(Hit{home + "/mine.txt", 1, "marker-7f3"}));
  ASSERT_THAT(ReadFile(m->AuditPath()), HasSubstr("marker-7f3")) << "the log holds the pattern, so skipping it matters";
  // Names are hidden as well as contents: the data folder was shown to exist above, yet a search
  // for its name finds nothing.
  for (const char* name : {"audit", "config", "data"}) {
    EXPECT_TRUE(Parse(Search(home, name, "files")).hits.empty()) << name;
  }
}

TEST_F(StartSearchTest, PathOutsideIsRefusedByTheGate) {
  // The file holds the pattern, so a search that ran in spite of the gate would have something to
  // return.
  WriteFile(W + "/outside/x.txt", "needle");
  auto r = Refused("start_search", Obj({{"path", S(W + "/outside")}, {"pattern", S("needle")}}), "BLOCKED_WHITELIST");
  EXPECT_THAT(r.text, StartsWith(kWhitelistRefusal));
}

}  // namespace
}  // namespace tools::testing
