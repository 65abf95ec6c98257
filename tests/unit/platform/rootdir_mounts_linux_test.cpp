// Bind mounts inside a root: a mount shows files where they do not lie, and a
// walk up through ".." leaves a mount at its root, so the fence must ask where
// a mount's files come from. Needs the right to make a mount namespace (root);
// skipped elsewhere.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dirhandle.h"
#include "platform/rootdir.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using platform::RootDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The test process gets a mount namespace of its own (once), with nothing
// passed back to the machine's: every mount made here goes with the process.
bool PrivateMounts() {
  static const bool ok = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return ok;
}

void Bind(const std::string& from, const std::string& at) {
  ASSERT_EQ(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << from << " on " << at << ": "
                                                                             << std::strerror(errno);
}

// T/data is a fenced folder (config.json a fenced file in it, oauth-state.json
// an ordinary file in it, sub/ a folder in it); T/keys/secret.key a fenced
// file in an unfenced folder; T/other an unrelated folder. Into the workspace
// T/ws each is bind-mounted: the fenced ones onto cfg, state, key and sub,
// the unrelated ones onto otherdir and otherfile.
struct MountLayout {
  TempDir tmp;
  std::string T = tmp.path();
  std::string ws = T + "/ws";
  std::shared_ptr<platform::Fence> fence = std::make_shared<platform::Fence>();
  std::vector<std::string> mounted;

  MountLayout() {
    fs::create_directories(T + "/data/sub");
    fs::create_directories(T + "/keys");
    fs::create_directories(T + "/other");
    fs::create_directories(ws + "/sub");
    fs::create_directories(ws + "/otherdir");
    WriteFile(T + "/data/config.json", "CONFIG");
    WriteFile(T + "/data/oauth-state.json", "STATE");
    WriteFile(T + "/data/sub/inner.json", "INNER");
    WriteFile(T + "/keys/secret.key", "KEY");
    WriteFile(T + "/other/notes.txt", "notes");
    WriteFile(T + "/otherfile", "other");
    for (const char* f : {"cfg", "state", "key", "otherfile"}) WriteFile(ws + "/" + f, "placeholder");
    auto data = platform::DirHandle::Open(T + "/data");
    auto keys = platform::DirHandle::Open(T + "/keys");
    EXPECT_TRUE(data && keys);
    fence->dirs.push_back(*data);
    fence->files.emplace_back(*data, "config.json");
    fence->files.emplace_back(*keys, "secret.key");
    const std::vector<std::pair<std::string, std::string>> binds = {
        {T + "/data/config.json", ws + "/cfg"}, {T + "/data/oauth-state.json", ws + "/state"},
        {T + "/keys/secret.key", ws + "/key"},  {T + "/data/sub", ws + "/sub"},
        {T + "/other", ws + "/otherdir"},       {T + "/otherfile", ws + "/otherfile"},
    };
    for (const auto& [from, at] : binds) {
      Bind(from, at);
      mounted.push_back(at);
    }
  }
  ~MountLayout() {
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
};

TEST(RootDirMountTest, AMountOfAFencedFileOrFolderIsFencedToo) {
  if (!PrivateMounts()) GTEST_SKIP() << "no mount namespace here (needs root)";
  MountLayout l;
  auto root = RootDir::Open(l.ws, l.fence);
  ASSERT_TRUE(root) << root.error().Text();
  struct Case {
    const char* what;
    std::function<bool(RootDir&)> reached;
  };
  auto reads = [](const char* p) {
    return [p](RootDir& r) {
      auto f = r.OpenRead(p);
      return f && (*f)->Read(100).has_value();
    };
  };
  auto writes = [](const char* p) {
    return [p](RootDir& r) {
      auto f = r.Create(p, 0644);
      return f && (*f)->Write("PWNED").has_value();
    };
  };
  const std::vector<Case> fenced = {
      {"read the fenced file", reads("cfg")},
      {"write the fenced file", writes("cfg")},
      {"read a file of the fenced folder", reads("state")},
      {"write a file of the fenced folder", writes("state")},
      {"read the fenced file of an open folder", reads("key")},
      {"read in a subfolder of the fenced folder", reads("sub/inner.json")},
      {"write in a subfolder of the fenced folder", writes("sub/new.json")},
      {"list a subfolder of the fenced folder", [](RootDir& r) { return r.ReadDir("sub").has_value(); }},
      {"stat in a subfolder of the fenced folder", [](RootDir& r) { return r.Stat("sub/inner.json").has_value(); }},
  };
  for (const Case& c : fenced) EXPECT_FALSE(c.reached(**root)) << c.what;
  EXPECT_EQ(ReadFile(l.T + "/data/config.json"), "CONFIG");
  EXPECT_EQ(ReadFile(l.T + "/data/oauth-state.json"), "STATE");
  EXPECT_FALSE(fs::exists(l.T + "/data/sub/new.json"));

  // Mounts of places outside the fence work as any folder does.
  for (const Case& c : std::vector<Case>{{"read a mounted folder", reads("otherdir/notes.txt")},
                                         {"write in a mounted folder", writes("otherdir/new.txt")},
                                         {"read a mounted file", reads("otherfile")},
                                         {"write a mounted file", writes("otherfile")}}) {
    EXPECT_TRUE(c.reached(**root)) << c.what;
  }
}

// The workspace itself replaced by a mount of a fenced subfolder: everything
// in it is fenced.
TEST(RootDirMountTest, ARootThatIsAMountOfAFencedSubfolderIsFenced) {
  if (!PrivateMounts()) GTEST_SKIP() << "no mount namespace here (needs root)";
  MountLayout l;
  auto root = RootDir::Open(l.ws + "/sub", l.fence);
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_FALSE((*root)->OpenRead("inner.json"));
  EXPECT_FALSE((*root)->Create("new.json", 0644));
  EXPECT_FALSE((*root)->ReadDir("."));
  EXPECT_FALSE(fs::exists(l.T + "/data/sub/new.json"));
}

}  // namespace
