#pragma once
// The file tools' tests: calls that must pass the gate with their audit
// records checked, and the fixtures of edit_block and start_search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "unit/tools/toolserver_fixture.h"

namespace tools::testing {

namespace fs = std::filesystem;

inline constexpr size_t kMiB = 1048576;
inline const std::string kWhitelistRefusal = "[目录白名单拦截]";
inline const std::string kNotConfinable = "严格模式仅允许经路径核验的文件工具和指定终端会话工具；此工具当前未开放。";

inline Json S(const std::string& s) { return Json::String(s); }
inline Json Obj(std::vector<Json::Member> members) { return Json::Object(std::move(members)); }
inline Json Strings(const std::vector<std::string>& items) {
  Json a = Json::Array();
  for (const auto& i : items) a.Items().push_back(S(i));
  return a;
}

// Writes a file, making its folders first.
inline void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteFile(path, data);
}



class FileToolsTest : public WorkspaceToolsTest {
 protected:
  // A call that gets past the gate. Whatever the tool answers, the wrapper's own
  // record must sit between the activity pair, its verdict matching the result.
  CallOutcome Run(const std::string& tool, const Json& args) {
    const size_t mark = Audit().size();
    const std::string argText = base::json::Write(args);
    CallOutcome r = Call(tool, argText);
    EXPECT_FALSE(r.protocolError) << r.raw;
    auto records = AuditSince(mark);
    EXPECT_EQ(records.size(), 3u) << tool << " " << argText.substr(0, 300);
    if (records.size() == 3) {
      EXPECT_EQ(F(records[0], "action"), "activity");
      EXPECT_EQ(F(records[0], "phase"), "started");
      EXPECT_EQ(F(records[0], "tool"), tool);
      EXPECT_EQ(F(records[1], "action"), "tools/call");
      EXPECT_EQ(F(records[1], "tool"), tool);
      EXPECT_EQ(F(records[1], "verdict"), r.isError ? "ERROR" : "ALLOWED") << r.text;
      // The wrapper's record names what the call acted on and why it failed.
      EXPECT_EQ(F(records[1], "target"), F(records[0], "target"));
      EXPECT_EQ(F(records[1], "reason"), r.isError ? m->RedactAuditText(r.text) : "");
      EXPECT_EQ(F(records[2], "action"), "activity");
      EXPECT_EQ(F(records[2], "phase"), "finished");
      EXPECT_EQ(F(records[2], "verdict"), r.isError ? "ERROR" : "SUCCESS");
      EXPECT_EQ(F(records[2], "operation_id"), F(records[0], "operation_id"));
    }
    return r;
  }

  // A call the gate refuses: the gate's record between the activity pair, never the wrapper's.
  CallOutcome Refused(const std::string& tool, const Json& args, const std::string& verdict) {
    const size_t mark = Audit().size();
    CallOutcome r = Call(tool, base::json::Write(args));
    EXPECT_TRUE(r.isError) << r.text;
    auto records = AuditSince(mark);
    EXPECT_EQ(records.size(), 3u);
    if (records.size() == 3) {
      EXPECT_EQ(F(records[0], "phase"), "started");
      EXPECT_EQ(F(records[1], "action"), "tools/call");
      EXPECT_EQ(F(records[1], "verdict"), verdict);
      EXPECT_EQ(F(records[2], "phase"), "finished");
      EXPECT_EQ(F(records[2], "verdict"), "ERROR");
    }
    return r;
  }

  static Json Parsed(const CallOutcome& r) {
    auto v = base::json::Parse(r.text);
    EXPECT_TRUE(v.has_value()) << r.text.substr(0, 300);
    return v ? *v : Json::Object();
  }
};

class EditBlockTest : public FileToolsTest {
 protected:
  std::string dir, file;
  void SetUp() override {
    FileToolsTest::SetUp();
    dir = ws + "/edit";
    file = dir + "/doc.txt";
    fs::create_directories(dir);
  }
  CallOutcome Edit(const std::string& path, std::vector<Json::Member> extra) {
    extra.insert(extra.begin(), {"file_path", S(path)});
    return Run("edit_block", Obj(std::move(extra)));
  }
  // Nothing but the edited file: no temporary file left behind.
  void ExpectOnlyTheFile() { EXPECT_THAT(testsupport::ListDir(dir), ::testing::ElementsAre("doc.txt")); }
};

class StartSearchTest : public FileToolsTest {
 protected:
  CallOutcome Search(const std::string& path, const std::string& pattern, const std::string& type = "") {
    std::vector<Json::Member> args{{"path", S(path)}, {"pattern", S(pattern)}};
    if (!type.empty()) args.push_back({"searchType", S(type)});
    return Run("start_search", Obj(std::move(args)));
  }
  struct Hit {
    // Expected hits are written with "/"; the program names files as the system does.
    Hit(const std::string& p, int64_t l, std::string t) : path(NativePath(p)), line(l), text(std::move(t)) {}
    std::string path;
    int64_t line = 0;  // 0: a name hit
    std::string text;
    bool operator==(const Hit&) const = default;
  };
  static Hit Name(const std::string& path) { return Hit{path, 0, ""}; }
  friend void PrintTo(const Hit& h, std::ostream* os) {
    *os << h.path << ":" << h.line << ":" << h.text.substr(0, 40) << "(" << h.text.size() << " bytes)";
  }
  struct Outcome {
    std::vector<Hit> hits;
    bool truncated = false;
    int64_t visited = -1;
  };
  static Outcome Parse(const CallOutcome& r) {
    Outcome out;
    EXPECT_FALSE(r.isError) << r.text;
    Json v = Parsed(r);
    if (const Json* t = v.Find("truncated")) out.truncated = t->AsBool();
    if (const Json* n = v.Find("visited")) out.visited = n->AsInt64().value_or(-1);
    const Json* results = v.Find("results");
    if (!results) return out;
    for (const Json& h : results->Items()) {
      Hit hit{"", 0, ""};
      hit.path = h.Find("path")->AsString();  // as written
      if (const Json* l = h.Find("line")) hit.line = l->AsInt64().value_or(-1);
      if (const Json* t = h.Find("text")) hit.text = t->AsString();
      out.hits.push_back(hit);
    }
    return out;
  }
  // Empty files named f00000, f00001, ... in one folder.
  static void MakeEmptyFiles(const std::string& dir, int from, int to) {
    fs::create_directories(dir);
    char name[16];
    for (int i = from; i < to; ++i) {
      std::snprintf(name, sizeof name, "/f%05d", i);
      std::ofstream f(dir + name);
      ASSERT_TRUE(f) << dir + name;
    }
  }
};

}  // namespace tools::testing
