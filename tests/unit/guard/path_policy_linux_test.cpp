/*
 * Exercises the path gate of the guard library on a real folder tree. Most tests build a small
 * world inside a scratch folder, start a Manager on it through environment variables, give it a
 * whitelist, and then ask IsPathAllowed for a verdict or RootFor for a directory handle plus a
 * relative path to open through it. The environment and any links that belong to the set-up must
 * be in place before the manager is made. The last tests call the free functions for sensitive
 * names, JSON arguments, containment and link resolution directly, without a manager.
 */
#include "guard/path_policy.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "guard/manager.h"
#include "platform/paths.h"
#include "support/testsupport.h"

namespace guard {
namespace {

using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Far longer than any test here runs, so a periodic reload cannot step in and change a manager's
// settings between two checks.
constexpr auto kNoReload = std::chrono::hours(1);
// RootFor gives this same text for an unconfirmed workspace, an empty whitelist, a protected file,
// a sensitive name and a path outside the whitelist, so the tests compare the whole string.
constexpr const char* kNotAllowed = "路径不在白名单内或受到保护";
const std::string kSecretPath = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Falls back to the path as given when it cannot be resolved, so the result is not empty for a
// failed lookup.
std::string Physical(const std::string& p) { return platform::EvalSymlinks(p).value_or(p); }

// The target is stored as written and need not exist. A relative one is read from the folder that
// holds the link, so "../work_evil" placed at T/work/rel-out leads to T/work_evil. A failed ASSERT
// leaves only this helper; the calling test goes on.
void Link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at << " -> " << target;
}

// Makes the parent folders first, so a test can name a deep file in one call.
void MakeFile(const std::string& path, const std::string& data = "x") {
  fs::create_directories(platform::Dir(path));
  WriteFile(path, data);
}

// A private data directory (T/data) and secret-store key folder (T/xdg/Veldrin)
// inside a scratch folder T given by its physical path, so the expectations
// below need not allow for a link in $TMPDIR.
class PathPolicyTest : public ::testing::Test {
 protected:
  // Declaration order matters here: T is computed from tmp, and the environment guards below are
  // built from T. Destruction runs the other way, so the guards go before the scratch folder does.
  TempDir tmp;
  const std::string T = Physical(tmp.path());
  ScopedEnv dataDir{"HALVARD_DATA_DIR", T + "/data"};
  ScopedEnv configHome{"XDG_CONFIG_HOME", T + "/xdg"};
  ScopedEnv legacy{"MCP_ALLOW_LEGACY_TOKEN", std::nullopt};
  ScopedEnv mode{"CLOUDFLARE_TUNNEL_MODE", std::nullopt};
  ScopedEnv token{"CLOUDFLARE_TUNNEL_TOKEN", std::nullopt};
  ScopedEnv domain{"CLOUDFLARE_CUSTOM_DOMAIN", std::nullopt};

  // "workshop" and "work_evil" begin with the same letters as "work", to catch a containment check
  // that compares bare string prefixes. T/data is deliberately absent from this list: Seed makes
  // it, and otherwise it is left to the manager.
  void SetUp() override {
    for (const char* d : {"work/sub", "other", "workshop", "work_evil", "secret", "home/.ssh", "xdg/Veldrin"}) {
      fs::create_directories(T + "/" + d);
    }
    MakeFile(T + "/other/a.txt", "other");
    MakeFile(T + "/workshop/a.txt");
    MakeFile(T + "/work_evil/a");
    MakeFile(T + "/secret/a.txt", "secret");
    MakeFile(T + "/home/.ssh/config");
    MakeFile(T + "/xdg/Veldrin/secretstore.key");
  }

  // Returns null after recording the failure, because an ASSERT cannot be used in a function that
  // returns a value. Callers must therefore check the pointer before using it.
  std::unique_ptr<Manager> Make() {
    auto m = NewManager({.reloadPeriod = kNoReload});
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
    return m ? std::move(*m) : nullptr;
  }

  // A manager whose owner has confirmed `whitelist` and chosen `strict`.
  std::unique_ptr<Manager> Confirmed(const std::vector<std::string>& whitelist, bool strict) {
    // Changes the current settings and saves them whole, so the fields not named here keep their
    // values. Save takes the strict flag as given, whereas a first AuthorizeWorkspace turns it on,
    // so this is the way to reach a confirmed workspace with strict mode off.
    auto m = Make();
    if (!m) return nullptr;
    Config c = m->Get();
    c.WorkspaceConfirmed = true;
    c.WorkspaceWhitelist = whitelist;
    c.StrictWhitelistMode = strict;
    auto r = m->Save(c);
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result. After a failed Save the manager is still returned, with the failure on record.
    EXPECT_TRUE(r) << r.error().Text();
    return m;
  }

  // A stored, not yet confirmed, configuration.
  void Seed(const std::vector<std::string>& whitelist, bool strict) {
    // Call this before Make, so that the new manager finds the file when it starts.
    fs::create_directories(T + "/data");
    std::string list;
    // The separator depends on whether anything has been added yet: folders /a and /b give "/a",
    // "/b" with the quotes included. Nothing is escaped, so a folder name must not contain a quote
    // or a backslash.
    for (const auto& d : whitelist) list += (list.empty() ? "\"" : ", \"") + d + "\"";
    WriteFile(T + "/data/config.json", "{\"secret_path\": \"" + kSecretPath + "\", \"workspace_whitelist\": [" + list +
                                           "], \"workspace_confirmed\": false, \"strict_whitelist_mode\": " +
                                           (strict ? "true" : "false") + "}");
  }
};

// ---- The owner's confirmation ----

TEST_F(PathPolicyTest, UnconfirmedWorkspaceRefusesEverythingUntilAuthorized) {
  MakeFile(T + "/a/f.txt");
  MakeFile(T + "/b/g.txt");
  Seed({T + "/a", T + "/b"}, false);
  auto m = Make();
  ASSERT_TRUE(m);
  EXPECT_THAT(m->PendingWorkspaceWhitelist(), ElementsAre(T + "/a", T + "/b"));
  // Strict mode is off in the seeded file, yet even the listed folders and the unlisted T/other
  // are refused: confirmation comes before both the whitelist and the strict flag.
  for (const std::string& p : {T + "/a", T + "/a/f.txt", T + "/b/g.txt", T + "/b/new.txt", T + "/other/a.txt"}) {
    EXPECT_FALSE(m->IsPathAllowed(p)) << p;
  }
  auto refused = m->RootFor(T + "/a/f.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kNotAllowed);

  // Authorizing on the running manager must take effect at once; the checks below use the same
  // object without a reload.
  ASSERT_TRUE(m->AuthorizeWorkspace({T + "/a", T + "/b"}));
  EXPECT_THAT(m->PendingWorkspaceWhitelist(), IsEmpty());
  Config c = m->Get();
  EXPECT_TRUE(c.WorkspaceConfirmed);
  EXPECT_TRUE(c.StrictWhitelistMode) << "the first confirmation turns strict mode on";
  EXPECT_THAT(c.WorkspaceWhitelist, ElementsAre(T + "/a", T + "/b"));
  for (const std::string& p : {T + "/a", T + "/a/f.txt", T + "/b/g.txt", T + "/b/new.txt"}) {
    EXPECT_TRUE(m->IsPathAllowed(p)) << p;
  }
  EXPECT_FALSE(m->IsPathAllowed(T + "/other/a.txt"));

  // Reads the stored file back, since a confirmation held only in memory would be lost at the next
  // start.
  auto doc = base::json::Parse(ReadFile(T + "/data/config.json"));
  ASSERT_TRUE(doc);
  for (const char* key : {"workspace_confirmed", "strict_whitelist_mode"}) {
    const base::json::Value* v = doc->Find(key);
    ASSERT_TRUE(v && v->IsBool()) << key;
    EXPECT_TRUE(v->AsBool()) << key;
  }
}

// Turning strict mode on belongs to the first confirmation alone. Here the workspace is already
// confirmed when the second call is made, so the owner's saved "off" must survive while the
// whitelist grows from one folder to two.
TEST_F(PathPolicyTest, LaterAuthorizationKeepsTheOwnersStrictChoice) {
  MakeFile(T + "/a/f.txt");
  MakeFile(T + "/b/g.txt");
  auto m = Make();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->AuthorizeWorkspace({T + "/a"}));
  ASSERT_TRUE(m->Get().StrictWhitelistMode);
  Config off = m->Get();
  off.StrictWhitelistMode = false;
  ASSERT_TRUE(m->Save(off));

  ASSERT_TRUE(m->AuthorizeWorkspace({T + "/a", T + "/b"}));
  Config c = m->Get();
  EXPECT_FALSE(c.StrictWhitelistMode);
  EXPECT_THAT(c.WorkspaceWhitelist, ElementsAre(T + "/a", T + "/b"));
  EXPECT_TRUE(m->IsPathAllowed(T + "/other/a.txt")) << "strict mode stayed off";
}

TEST_F(PathPolicyTest, AuthorizeWithABadDirectoryChangesNothing) {
  MakeFile(T + "/a/f.txt");
  Seed({T + "/a"}, false);
  auto m = Make();
  ASSERT_TRUE(m);
  // The file and the settings are captured before any failing call, so each pass below is compared
  // with the same starting state.
  const std::string fileBefore = ReadFile(T + "/data/config.json");
  const Config before = m->Get();
  const std::pair<std::string, std::string> cases[] = {
      {"relative/dir", "白名单目录必须为绝对路径"},
      {T + "/missing", "白名单目录不存在: " + T + "/missing"},
      {T + "/other/a.txt", "白名单目录不存在: " + T + "/other/a.txt"},  // a file, not a directory
  };
  for (const auto& [bad, err] : cases) {
    // The good folder comes first in the list, so code that applied entries one by one before
    // meeting the bad one would be caught. The settings in memory, the pending list, the stored
    // file and the verdict must all stay as they were.
    auto r = m->AuthorizeWorkspace({T + "/a", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), err);
    EXPECT_EQ(m->Get(), before) << bad;
    EXPECT_THAT(m->PendingWorkspaceWhitelist(), ElementsAre(T + "/a")) << bad;
    EXPECT_EQ(ReadFile(T + "/data/config.json"), fileBefore) << bad;
    EXPECT_FALSE(m->IsPathAllowed(T + "/a/f.txt")) << bad;
  }
}

TEST_F(PathPolicyTest, ConfirmedEmptyWhitelistRefusesEverything) {
  // The manager of one pass is destroyed before the next is made, so two of them do not work on
  // the same data directory at once.
  for (bool strict : {true, false}) {
    auto m = Confirmed({}, strict);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->Get().WorkspaceConfirmed);
    // An empty whitelist means no access, not no limit. Non-strict mode opens the wider file
    // system only when there is at least one confirmed folder.
    for (const std::string& p : {T + "/work/a.txt", T + "/other/a.txt", T, std::string("/")}) {
      EXPECT_FALSE(m->IsPathAllowed(p)) << p << (strict ? " strict" : " non-strict");
    }
    auto r = m->RootFor(T + "/other/a.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), kNotAllowed);
  }
}

// ---- What is allowed ----

TEST_F(PathPolicyTest, NonStrictAllowsAllButTheProgramsOwnAndSensitivePlaces) {
  auto m = Confirmed({T + "/work"}, false);
  ASSERT_TRUE(m);
  // Guards the table below: if the data directory were somewhere else, its rows about T/data would
  // be testing ordinary folders.
  ASSERT_EQ(m->ConfigPath(), T + "/data/config.json");
  // With strict mode off the whitelist does not limit the paths, so a refusal here comes from
  // protection, from a sensitive name or from a malformed path. The length 15 in the NUL row is 12
  // characters of "/other/a.txt", the NUL, and 2 of "/x"; without an explicit length the string
  // would end at the NUL and become an allowed path.
  const std::pair<std::string, bool> cases[] = {
      {T + "/other/a.txt", true},
      {T + "/other/not/yet/there.txt", true},
      {T + "/work/a.txt", true},
      {T + "/datax/f", true},        // shares only a prefix with the data directory
      {T + "/xdg/other.txt", true},  // beside the key folder, not in it
      {T + "/data", false},
      {T + "/data/", false},
      {T + "/data/config.json", false},
      {T + "/data/audit.log", false},
      {T + "/data/anything/new.txt", false},
      {T + "/other/../data/config.json", false},
      {T + "/xdg/Veldrin", false},
      {T + "/xdg/Veldrin/secretstore.key", false},
      {T + "/xdg/Veldrin/other", false},
      {T + "/home/.ssh/config", false},
      {T + "/home/.ssh", false},
      {"", false},
      {T + std::string("/other/a.txt\0/x", 15), false},  // the system would read only up to the NUL
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(m->IsPathAllowed(p), want) << p;
}

TEST_F(PathPolicyTest, StrictModeAllowsOnlyInsideTheWhitelist) {
  Link(T + "/secret", T + "/work/link");      // leads out
  Link(T + "/nowhere", T + "/work/broken");   // leads nowhere
  Link(T + "/work/sub", T + "/work/inlink");  // stays inside
  // Read from T/work, this leads to T/work_evil, so "rel-out/a" reaches an existing file outside
  // the workspace through a relative target.
  Link("../work_evil", T + "/work/rel-out");
  auto m = Confirmed({T + "/work"}, true);
  ASSERT_TRUE(m);
  // The verdict depends on where a path ends up, not on how it is spelled. T/work/../work/a comes
  // back inside and is allowed, while T/work/link/new/deeper.txt is refused although its last two
  // parts do not exist, because the link above them already leads to T/secret.
  const std::pair<std::string, bool> cases[] = {
      {T + "/work", true},
      {T + "/work/", true},
      {T + "/work/sub/new.txt", true},
      {T + "/work/a/b/c/new.txt", true},  // several missing levels
      {T + "/work/../work/a", true},
      {T + "/work/./sub/../x", true},
      {T + "/work/inlink/f.txt", true},
      {T + "/workshop/a.txt", false},
      {T + "/work_evil/a", false},
      {T + "/work/../secret", false},
      {T + "/work/../secret/a.txt", false},
      {T + "/other/a.txt", false},
      {T, false},
      {"/", false},
      {T + "/work/link", false},
      {T + "/work/link/a.txt", false},
      {T + "/work/link/new/deeper.txt", false},
      {T + "/work/rel-out/a", false},
      {T + "/work/broken", false},
      {T + "/work/broken/x", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(m->IsPathAllowed(p), want) << p;

  // The link's target itself is fine once strict mode is off; the broken link is not.
  Config off = m->Get();
  // Shows that the refusal of T/work/link came from strict mode alone, while a link without a
  // target is refused in both modes, as there is no place to judge.
  off.StrictWhitelistMode = false;
  ASSERT_TRUE(m->Save(off));
  EXPECT_TRUE(m->IsPathAllowed(T + "/work/link/a.txt"));
  EXPECT_FALSE(m->IsPathAllowed(T + "/work/broken"));
  EXPECT_FALSE(m->IsPathAllowed(T + "/work/broken/x"));
}

// What a link leads to is judged, not only its name; strict mode off does not
// change that for the program's own places or sensitive files.
// A workspace that holds the user's cache folder (a home-folder workspace)
// holds the start-up lock too: a lock file replaced by a folder would make
// every later start fail, so the lock's folder is protected like the data
// folder, by name and by identity.
TEST_F(PathPolicyTest, TheStartupLockFolderIsProtectedInsideTheWorkspace) {
  // Must be set before the manager is made. It puts the cache folder inside the workspace, so the
  // whitelist alone would let a tool reach the lock.
  ScopedEnv cacheHome{"XDG_CACHE_HOME", T + "/work/.cache"};
  const std::string lockDir = T + "/work/.cache/Veldrin/startup";
  fs::create_directories(lockDir);  // as the start-up before made it
  MakeFile(lockDir + "/desktop.lock");
  auto m = Confirmed({T + "/work"}, true);
  ASSERT_TRUE(m);
  MakeFile(T + "/work/.cache/other.txt");
  EXPECT_FALSE(m->IsPathAllowed(lockDir));
  EXPECT_FALSE(m->IsPathAllowed(lockDir + "/desktop.lock"));
  EXPECT_TRUE(m->IsPathAllowed(T + "/work/.cache/other.txt"));
  // Asks for the workspace folder itself, so the handle is rooted at T/work and the calls below
  // name their targets relative to it.
  auto rooted = m->RootFor(T + "/work");
  ASSERT_TRUE(rooted) << rooted.error().Text();
  auto& root = *rooted->root;
  // The gate is not consulted for these calls; the handle has to refuse them itself. Renaming
  // ".cache/Veldrin" counts as well as touching the lock, because moving a folder carries along
  // everything below it.
  EXPECT_FALSE(root.Remove(".cache/Veldrin/startup/desktop.lock"));
  EXPECT_FALSE(root.Rename(".cache/Veldrin/startup/desktop.lock", "moved.lock", false));
  EXPECT_FALSE(root.Rename(".cache/Veldrin/startup", "moved", false));
  EXPECT_FALSE(root.Rename(".cache/Veldrin", "moved", false));
  EXPECT_FALSE(root.MkdirAll(".cache/Veldrin/startup/desktop.lock.d", 0755));
  // A returned error is not enough: the lock must still be a regular file at its old place after
  // all the attempts.
  EXPECT_TRUE(fs::is_regular_file(lockDir + "/desktop.lock"));
}

TEST_F(PathPolicyTest, LinksToProtectedOrSensitivePlacesAreRefusedInAnyMode) {
  // The data directory does not exist yet, so the links to it dangle until Confirmed makes the
  // manager and saves the settings. By the time the paths are checked, dl and cfg.txt lead to real
  // places.
  Link(T + "/data", T + "/work/dl");
  Link("../data", T + "/work/rdl");
  Link(T + "/data/config.json", T + "/work/cfg.txt");
  Link(T + "/xdg/Veldrin", T + "/work/kl");
  Link(T + "/home/.ssh/config", T + "/work/innocent.txt");
  Link(T + "/home/.ssh", T + "/work/keys");
  for (bool strict : {false, true}) {
    auto m = Confirmed({T + "/work"}, strict);
    ASSERT_TRUE(m);
    // The names "innocent.txt" and "cfg.txt" match no sensitive rule, so they can be refused only
    // by following the link. "dl/new.txt" and "keys/new" do not exist, and must be judged by the
    // folder they would be made in.
    for (const char* p : {"dl", "dl/config.json", "dl/new.txt", "rdl/audit.log", "cfg.txt", "kl",
                          "kl/secretstore.key", "innocent.txt", "keys/config", "keys/new"}) {
      EXPECT_FALSE(m->IsPathAllowed(T + "/work/" + p)) << p << (strict ? " strict" : " non-strict");
    }
  }
}

// The data directory or key folder named through a link must be protected at
// its physical location too.
TEST_F(PathPolicyTest, ProtectionHoldsWhenTheDataDirectoryIsNamedThroughALink) {
  fs::create_directories(T + "/real/data");
  fs::create_directories(T + "/real/xdg/Veldrin");
  MakeFile(T + "/real/xdg/Veldrin/secretstore.key");
  Link(T + "/real/data", T + "/datalink");
  Link(T + "/real/xdg", T + "/xdglink");
  // These guards override the ones of the fixture for this test and must stand before Confirmed.
  // The key folder then has two spellings, T/xdglink/Veldrin and T/real/xdg/Veldrin.
  ScopedEnv d{"HALVARD_DATA_DIR", T + "/datalink"};
  ScopedEnv x{"XDG_CONFIG_HOME", T + "/xdglink"};
  Link(T + "/real/data", T + "/work/dl");
  // Strict mode is off, so the whitelist cannot account for the refusals below; only the
  // protection can.
  auto m = Confirmed({T + "/work"}, false);
  ASSERT_TRUE(m);
  // Proves that the settings were written through the link into the real folder, so the physical
  // paths below name the live file.
  ASSERT_TRUE(FileExists(T + "/real/data/config.json"));
  for (const std::string& p : {T + "/datalink/config.json", T + "/real/data/config.json", T + "/real/data",
                               T + "/work/dl/config.json", T + "/xdglink/Veldrin/secretstore.key",
                               T + "/real/xdg/Veldrin/secretstore.key"}) {
    EXPECT_FALSE(m->IsPathAllowed(p)) << p;
  }
}

// Moved by another program, the program's folders stay protected under their
// new names, by what they are, whatever name or link leads there.
TEST_F(PathPolicyTest, ProtectionFollowsTheFoldersWhereverTheyAreMoved) {
  // Only the parent is made here; the folder "app" is left for the manager to create, as the check
  // for its config.json shows.
  fs::create_directories(T + "/home/.local/share");
  ScopedEnv d{"HALVARD_DATA_DIR", T + "/home/.local/share/app"};
  // The whole scratch folder is the workspace, so each path below lies inside the whitelist and
  // strict mode alone would not refuse it.
  auto m = Confirmed({T}, false);
  ASSERT_TRUE(m);
  ASSERT_TRUE(FileExists(T + "/home/.local/share/app/config.json"));
  // Moves the parent rather than the data folder itself, while the manager is running. Comparing
  // path names would now miss the folder, since the configured name no longer leads to it.
  fs::rename(T + "/home/.local/share", T + "/home/.local/elsewhere");
  fs::rename(T + "/xdg/Veldrin", T + "/xdg/Moved");
  Link(T + "/home/.local/elsewhere", T + "/work/via");
  for (bool strict : {false, true}) {
    auto c = m->Get();
    c.StrictWhitelistMode = strict;
    ASSERT_TRUE(m->Save(c));
    for (const std::string& p :
         {T + "/home/.local/elsewhere/app/config.json", T + "/home/.local/elsewhere/app/audit.log",
          T + "/home/.local/elsewhere/app/new.txt", T + "/home/.local/elsewhere/app", T + "/work/via/app/config.json",
          T + "/xdg/Moved/secretstore.key", T + "/xdg/Moved/new"}) {
      EXPECT_FALSE(m->IsPathAllowed(p)) << p << (strict ? " strict" : "");
    }
    // This file would sit beside "app" in the moved parent. The protection must follow the one
    // folder and not spread to the folder that holds it.
    EXPECT_TRUE(m->IsPathAllowed(T + "/home/.local/elsewhere/other.txt")) << "only the program's folder is protected";
  }
}

TEST_F(PathPolicyTest, SensitiveNamesAreRefusedInsideTheWorkspace) {
  // Strict mode with T/work confirmed keeps every path below inside the whitelist, so each refusal
  // is due to its name.
  auto m = Confirmed({T + "/work"}, true);
  ASSERT_TRUE(m);
  // None of these files is created, so the names alone decide. Folder rules such as .ssh cover
  // what lies below, while file rules such as .env look at the last part: ".env/inside" is allowed
  // and ".ssh/config" is not. The names .docker and gh are not blocked as folders; only certain
  // files in them are.
  const std::pair<const char*, bool> cases[] = {
      {".env", false},
      {".env.local", false},
      {"sub/.env.production", false},
      {".ENV", false},
      {".envrc", true},
      {"my.env", true},
      {".env/inside", true},  // the rule is for a file named so
      {"id_rsa", false},
      {"id_rsa.pub", false},
      {"id_rsa_backup", false},
      {"sub/id_ed25519", false},
      {"notes.ssh", true},
      {"ssh/notes", true},
      {".ssh", false},
      {".SSH/config", false},
      {".bash_history", false},
      {".zsh_history", false},
      {".aws/credentials", false},
      {".gnupg", false},
      {".gnupg/pubring.kbx", false},
      {".kube/config", false},
      {"Library/Keychains/login.keychain-db", false},
      {"keychains.txt", true},
      {"readme.md", true},
      // Editor and manual backups of .env files hold the same secrets.
      {".env~", false},
      {".env#", false},
      {"#.env#", false},
      {".env.local.bak", false},
      {".env.swp", false},
      {"sub/.env.production~", false},
      {"notes.env.txt", true},
      {".env.d/readme.md", true},
      // Shell and REPL histories.
      {".local/share/fish/fish_history", false},
      {".histfile", false},
      {".sh_history", false},
      {".ash_history", false},
      {".python_history", false},
      {".psql_history", false},
      {".mysql_history", false},
      {".node_repl_history", false},
      {".sqlite_history", false},
      {"history.md", true},
      {"docs/shell_history.txt", true},
      // Files that hold passwords or tokens for other programs.
      {".git-credentials", false},
      {".netrc", false},
      {"_netrc", false},
      {".pgpass", false},
      {".docker/config.json", false},
      {".config/gh/hosts.yml", false},
      {".npmrc", false},
      {".pypirc", false},
      {".netrc.bak", false},
      {".docker", true},
      {".docker/daemon.json", true},
      {"config.json", true},
      {"docker/config.json", true},
      {"hosts.yml", true},
      {"ansible/hosts.yml", true},
      {".config/gh/config.yml", true},
      {"npmrc.md", true},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(m->IsPathAllowed(T + "/work/" + p), want) << p;
}

TEST(PathPolicy, IsSensitiveFileNamesTheFirstRuleThatMatches) {
  const char* ssh = R"((?i)[\\\/]\.ssh([\\\/]|$))";
  const char* aws = R"((?i)[\\\/]\.aws([\\\/]|$))";
  const char* gnupg = R"((?i)[\\\/]\.gnupg([\\\/]|$))";
  const char* kube = R"((?i)[\\\/]\.kube([\\\/]|$))";
  // Has no end anchor, so a rotated copy such as .zsh_history.old still matches.
  const char* history = R"((?i)[\\\/]\.(bash|zsh)_history)";
  // Nothing is required after the name, so id_rsa_backup matches as well as id_rsa and id_rsa.pub.
  const char* key = R"((?i)[\\\/](id_rsa|id_ed25519|id_ecdsa|id_dsa)(\.pub)?)";
  // Each suffix is a dot and at least one letter, digit, underscore or hyphen.
  // ".env.production.local" is two such suffixes and matches; ".envrc" has no dot after "env" and
  // does not.
  const char* env = R"((?i)[\\\/]\.env(\.[a-zA-Z0-9_-]+)*$)";
  const char* keychains = R"((?i)[\\\/]Keychains([\\\/]|$))";
  // Takes what the stricter .env rule leaves over. In ".env.local.bak~" the tilde fits no suffix
  // there, but here the first dot is followed by any run without a separator. ".env." matches too,
  // since that run may be empty.
  const char* envBackup = R"((?i)[\\\/]#?\.env[.~#][^\\\/]*$)";
  const char* histories = R"((?i)[\\\/](\.(sh|ash|python|psql|mysql|node_repl|sqlite)_history|\.histfile|fish_history))";
  // The optional tail must begin with a dot, tilde or hash, so ".pgpass~" matches and ".netrcfile"
  // does not. It cannot contain a separator, which leaves "/home/u/.npmrc/x" unmatched.
  const char* credentials = R"((?i)[\\\/](\.git-credentials|[._]netrc|\.pgpass|\.npmrc|\.pypirc)([.~#][^\\\/]*)?$)";
  const char* docker = R"((?i)[\\\/]\.docker[\\\/]config\.json([.~#][^\\\/]*)?$)";
  // "gh" must be a whole folder name, so "mygh/hosts.yml" is left alone; the optional "a" covers
  // both the yml and yaml endings.
  const char* gh = R"((?i)[\\\/]gh[\\\/]hosts\.ya?ml([.~#][^\\\/]*)?$)";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/home/u/.ssh", ssh},
      {"/home/u/.ssh/known_hosts", ssh},
      {"/home/u/.ssh/id_rsa", ssh},  // both rules match; the first is named
      {R"(C:\Users\u\.ssh\config)", ssh},
      {"/home/u/.aws/credentials", aws},
      {"/home/u/.GnuPG/trustdb.gpg", gnupg},
      {"/home/u/.kube/config", kube},
      {"/home/u/.bash_history", history},
      {"/home/u/.zsh_history.old", history},
      {"/keys/id_ecdsa.pub", key},
      {"/keys/id_dsa", key},
      {"/keys/id_rsa_backup", key},
      {"/app/.env", env},
      {"/app/.env.test_1", env},
      {"/app/.env.production.local", env},  // any number of suffixes
      {"/app/.ENV.a.b-c", env},
      {"/Users/u/Library/Keychains", keychains},
      {"/Users/u/Library/Keychains/login.keychain-db", keychains},
      {"/home/u/notes.ssh", std::nullopt},
      {"/home/u/.sshrc", std::nullopt},
      {"/home/u/.awsome", std::nullopt},
      {"/app/.envrc", std::nullopt},
      {"/app/.environment", std::nullopt},
      {"/app/.env/file", std::nullopt},
      {"/app/.env.local.bak~", envBackup},
      {"/app/.env.", envBackup},  // Windows opens .env for it
      {"/app/.env.local.bak", env},  // the older rule already takes it
      {R"(C:\app\.ENV~)", envBackup},
      {"/home/u/.python_history", histories},
      {"/home/u/.local/share/fish/fish_history", histories},
      {"/home/u/.HISTFILE", histories},
      {"/home/u/.git-credentials", credentials},
      {R"(C:\Users\u\_netrc)", credentials},
      {"/home/u/.pgpass~", credentials},
      {"/home/u/.docker/config.json", docker},
      {R"(C:\Users\u\.docker\config.json)", docker},
      {"/home/u/.config/gh/hosts.yaml", gh},
      {"/home/u/.netrcfile", std::nullopt},
      {"/home/u/.npmrc/x", std::nullopt},
      {"/home/u/.docker/config.json.d/x", std::nullopt},
      {"/home/u/mygh/hosts.yml", std::nullopt},
      {"/home/u/pyfish_history", std::nullopt},
      {"id_rsa", std::nullopt},  // the rules want a separator before the name
      {".env", std::nullopt},
      {"/home/u/history", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [p, want] : cases) {
    // The result is the text of the matching rule, or nothing. Turning it into an optional string
    // lets "no match" be compared with the table directly, so the order of the rules is tested
    // along with the matching.
    auto got = IsSensitiveFile(p);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want) << p;
  }
}

// ---- RootFor ----

TEST_F(PathPolicyTest, RootForNonStrictIsTheFilesystemRoot) {
  auto m = Confirmed({T + "/work"}, false);
  ASSERT_TRUE(m);
  auto r = m->RootFor(T + "/other/a.txt");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->root->Name(), "/");
  // The relative path is the physical one without its leading slash: for T = /tmp/t it is
  // "tmp/t/other/a.txt", to be opened below "/".
  EXPECT_EQ(r->rel, T.substr(1) + "/other/a.txt");
  auto f = r->root->OpenRead(r->rel);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ((*f)->Read(100).value_or("?"), "other");

  // RootFor makes its own decision here, without a call to IsPathAllowed first, so protected files
  // are refused even when the root is the whole file system.
  auto refused = m->RootFor(T + "/data/config.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kNotAllowed);
}

// A path the gate has allowed is not decided again, but what RootFor hands out
// still reaches only inside a confirmed folder and never the program's files,
// should a caller claim the gate's word for a path it never asked about.
TEST_F(PathPolicyTest, RootForAfterTheGateStillHoldsToTheConfirmedFoldersAndTheFence) {
  MakeFile(T + "/work/sub/f.txt", "f");
  Link(T + "/data", T + "/work/dl");
  auto m = Confirmed({T + "/work"}, true);
  ASSERT_TRUE(m);
  // Tells RootFor that the path has already been decided. The calls below pass it for paths that
  // the gate would have refused.
  const auto gate = Manager::PathDecision::kAllowedByGate;
  auto ok = m->RootFor(T + "/work/sub/f.txt", gate);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->rel, "sub/f.txt");
  for (const std::string& p : {T + "/other/a.txt", T + "/workshop/a.txt"}) {
    EXPECT_FALSE(m->RootFor(p, gate)) << p << ": outside every confirmed folder";
  }
  // The link is not followed when the root is chosen: T/work/dl/config.json lies inside T/work by
  // name, so a handle is given out. The refusal has to come from OpenRead, when the link would
  // lead into the data directory.
  auto viaLink = m->RootFor(T + "/work/dl/config.json", gate);
  ASSERT_TRUE(viaLink) << "the root itself is the workspace";
  auto opened = viaLink->root->OpenRead(viaLink->rel);
  ASSERT_FALSE(opened) << "the settings were read";
  EXPECT_THAT(opened.error().Text(), ::testing::HasSubstr("dl/config.json")) << opened.error().Text();
}

TEST_F(PathPolicyTest, RootForStrictPicksTheFirstEntryHoldingThePath) {
  MakeFile(T + "/work/sub/f.txt", "f");
  MakeFile(T + "/work/g.txt", "g");
  struct Case {
    std::vector<std::string> whitelist;
    std::string path, root, rel;
  };
  // Whitelist order decides, not the longest match: with T/work listed first, sub/f.txt is
  // relative to it although T/work/sub is listed too. A path outside the first entry falls to the
  // next, and ".." is resolved beforehand, so T/work/sub/../g.txt becomes "g.txt" under T/work.
  // The entry itself gives ".".
  const Case cases[] = {
      {{T + "/work", T + "/work/sub"}, T + "/work/sub/f.txt", T + "/work", "sub/f.txt"},
      {{T + "/work/sub", T + "/work"}, T + "/work/sub/f.txt", T + "/work/sub", "f.txt"},
      {{T + "/work/sub", T + "/work"}, T + "/work/g.txt", T + "/work", "g.txt"},
      {{T + "/work/sub", T + "/work"}, T + "/work/sub/../g.txt", T + "/work", "g.txt"},
      {{T + "/work"}, T + "/work", T + "/work", "."},
      {{T + "/work"}, T + "/work/new/deeper.txt", T + "/work", "new/deeper.txt"},
  };
  for (const Case& c : cases) {
    auto m = Confirmed(c.whitelist, true);
    ASSERT_TRUE(m);
    auto r = m->RootFor(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
    EXPECT_EQ(r->root->Name(), c.root) << c.path;
    EXPECT_EQ(r->rel, c.rel) << c.path;
  }
  auto m = Confirmed({T + "/work"}, true);
  ASSERT_TRUE(m);
  auto f = m->RootFor(T + "/work/sub/f.txt");
  ASSERT_TRUE(f);
  auto file = f->root->OpenRead(f->rel);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->Read(10).value_or("?"), "f");
  // T/work/.env is inside the whitelist and is still refused, with the same text as the outside
  // paths.
  for (const std::string& p : {T + "/other/a.txt", T + "/workshop/a.txt", T + "/work/.env"}) {
    auto r = m->RootFor(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Text(), kNotAllowed) << p;
  }
}

TEST_F(PathPolicyTest, RootForAWhitelistedDirectoryThatWasRemoved) {
  fs::create_directories(T + "/gone");
  auto m = Confirmed({T + "/gone"}, true);
  ASSERT_TRUE(m);
  // The folder goes away after it was confirmed. The path still lies inside the entry by name, so
  // the error differs from kNotAllowed: the policy lets it through and opening the folder fails.
  fs::remove(T + "/gone");
  auto r = m->RootFor(T + "/gone/new.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "无法打开白名单目录");
}

// An inner entry listed before the outer workspace, and a link other/data ->
// an outside folder in the outer one. Through the tools the inner entry and
// the folders that hold it do not move; moved by something else, with the
// link's folder put in its place, the entry is refused rather than followed
// outside. A folder removed and made again at the path is taken as it is.
TEST_F(PathPolicyTest, AnInnerEntryStaysTheFolderTheOwnerConfirmed) {
  fs::create_directories(T + "/work/x/data");
  fs::create_directories(T + "/work/other");
  MakeFile(T + "/work/x/data/notes.txt", "notes");
  fs::create_symlink(T + "/secret", T + "/work/other/data");
  // The inner entry comes first, so paths below x/data get their own root instead of the one for
  // T/work.
  auto m = Confirmed({T + "/work/x/data", T + "/work"}, true);
  ASSERT_TRUE(m);

  // T/work/x holds the inner entry but is not inside it, so the request falls to the outer root,
  // whose handle could otherwise move the inner folder away.
  auto outer = m->RootFor(T + "/work/x");
  ASSERT_TRUE(outer);
  ASSERT_EQ(outer->root->Name(), T + "/work");
  // Moving "x" would carry the confirmed folder along, and moving "x/data" would take it directly.
  // The error kind is checked so that a rename failing for another reason does not pass as
  // protection.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"x", "x-away"}, {"x/data", "data-away"}}) {
    auto moved = outer->root->Rename(from, to, true);
    ASSERT_FALSE(moved) << from;
    EXPECT_TRUE(moved.error().Is(platform::kProtected)) << moved.error().Text();
  }
  EXPECT_TRUE(outer->root->Rename("other", "other2", true)) << "other folders still move";
  // Puts the folder back, as the moves below need "other" and its link under the old name.
  EXPECT_TRUE(outer->root->Rename("other2", "other", true));

  // The same two moves made by another program.
  fs::rename(T + "/work/x", T + "/work/x-away");
  // T/work/x/data is now the link that "other" held, so following the entry by name would put
  // a.txt at T/secret/a.txt.
  fs::rename(T + "/work/other", T + "/work/x");
  for (const std::string& p : {T + "/work/x/data/a.txt", T + "/work/x/data"}) {
    auto r = m->RootFor(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Text(), "白名单目录已被移动或替换，请在控制面板重新确认工作目录") << p;
  }
  EXPECT_EQ(ReadFile(T + "/secret/a.txt"), "secret");

  // The owner confirms the whitelist again: what is there now is taken.
  fs::remove(T + "/work/x/data");
  // The remove before this deletes the link itself and not T/secret, so a real folder can now be
  // made at the same path.
  fs::create_directories(T + "/work/x/data");
  ASSERT_TRUE(m->AuthorizeWorkspace({T + "/work/x/data", T + "/work"}));
  EXPECT_TRUE(m->RootFor(T + "/work/x/data/a.txt"));

  // Removed and made again by someone else while the old one is gone: taken too.
  fs::remove(T + "/work/x/data");
  // The confirmed folder was still empty, so the plain remove succeeded. Unlike the earlier move,
  // the old folder no longer exists anywhere, and the new one at its path is accepted without
  // another confirmation.
  fs::create_directories(T + "/work/x/data");
  MakeFile(T + "/work/x/data/new.txt", "new");
  auto again = m->RootFor(T + "/work/x/data/new.txt");
  ASSERT_TRUE(again) << again.error().Text();
  auto f = again->root->OpenRead(again->rel);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Read(10).value_or("?"), "new");
}

// ---- The race ----

// The folder on the way to a file is swapped again and again between a real
// folder and a link to an outside one, while the same path is checked and then
// opened through its root. Whatever the interleaving, the outside folder is
// never read or written: the open is confined by the kernel, not by the check.
TEST_F(PathPolicyTest, SwappingAParentForAnOutsideLinkNeverLeadsOutside) {
  const std::string outsideSecret = "OUTSIDE SECRET";
  fs::create_directories(T + "/outside");
  WriteFile(T + "/outside/secret", outsideSecret);
  // The same file name exists on both sides with different text, so the content read tells which
  // folder was reached.
  WriteFile(T + "/work/sub/secret", "inside");
  Link(T + "/outside", T + "/work/.alt");
  auto m = Confirmed({T + "/work"}, true);
  ASSERT_TRUE(m);

  const std::string sub = T + "/work/sub", alt = T + "/work/.alt";
  // Its 30 seconds outlast the 10 second limit of the loop below, so the swapping need not end
  // before the checks do.
  testsupport::Swapper swapper(sub, alt, std::chrono::seconds(30));

  int leaked = 0, readInside = 0, created = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Bounded by passes and by time, so a slow machine ends early instead of hanging. The steady
  // clock is not disturbed by changes to the system time.
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < end; ++i) {
    // A refusal or a failed open at any of these steps is a valid outcome, because the link may be
    // in place at that moment. Only the content that was actually read is judged.
    if (m->IsPathAllowed(sub + "/secret")) {
      if (auto r = m->RootFor(sub + "/secret")) {
        if (auto f = r->root->OpenRead(r->rel)) {
          auto data = (*f)->Read(100);
          if (data && *data == outsideSecret) ++leaked;
          if (data && *data == "inside") ++readInside;
        }
      }
    }
    // A fresh name on each pass means that a file made outside would stay there to be found by the
    // listing at the end.
    const std::string name = "new" + std::to_string(i);
    if (m->IsPathAllowed(sub + "/" + name)) {
      // On pass 7 the relative path is sub/new7, and the folders tried next to it are sub/d7/e.
      // Their result is ignored; what counts is that nothing appears in T/outside.
      if (auto r = m->RootFor(sub + "/" + name)) {
        if (auto f = r->root->Create(r->rel, 0644)) {
          (void)(*f)->Write("x");
          ++created;
        }
        (void)r->root->MkdirAll(platform::Join(platform::Dir(r->rel), "d" + std::to_string(i), "e"), 0755);
      }
    }
  }
  // Ends the swapping before its counters are read and the folders are inspected.
  swapper.Stop();

  // Without this check and the next one, a swap that never happened would make the test pass
  // without having raced anything.
  ASSERT_EQ(swapper.Error(), 0) << "the swap itself failed: " << std::strerror(swapper.Error());
  EXPECT_GT(swapper.Swaps(), 0);
  EXPECT_EQ(leaked, 0) << "read the outside secret through the workspace";
  // Swapping moves the link and not its target, so T/outside keeps its path whichever way the last
  // swap left things.
  EXPECT_EQ(ListDir(T + "/outside"), std::vector<std::string>{"secret"}) << "made something outside";
  EXPECT_EQ(ReadFile(T + "/outside/secret"), outsideSecret);
  // These numbers go into the test report and are not checked, since how many reads and creations
  // succeed depends on timing.
  RecordProperty("swaps", static_cast<int>(swapper.Swaps()));
  RecordProperty("read_inside", readInside);
  RecordProperty("created_inside", created);
}

// ---- Free functions ----

TEST(PathPolicy, ExtractPaths) {
  // A text that fails to parse is recorded as a failure and replaced by an empty value, so the
  // remaining rows still run.
  auto parse = [](const char* text) {
    auto v = base::json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : base::json::Value();
  };
  using V = std::vector<std::string>;
  // Entries that are not strings, and empty strings, are dropped without an error: the list
  // ["c",1,""] adds only "c". Keys are matched with their case, and a top-level value that is not
  // an object yields nothing.
  const std::pair<const char*, V> cases[] = {
      {R"({"source":"a","destination":"b","paths":["c",1,""]})", V{"a", "b", "c"}},
      // Single keys in their fixed order, whatever the document order; the list last.
      {R"({"paths":["9"],"sourcePdfPath":"8","outputPath":"7","destination":"6","source":"5","target":"4",
           "directory":"3","file_path":"2","path":"1"})",
       V{"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {R"({"path":"","file_path":7,"directory":null,"target":["x"],"other":"y"})", V{}},
      {R"({"paths":"not-a-list"})", V{}},
      {R"({"Path":"case matters"})", V{}},
      {R"(["path","x"])", V{}},
      {R"("path")", V{}},
      {R"(null)", V{}},
  };
  for (const auto& [text, want] : cases) {
    base::json::Value v = parse(text);
    EXPECT_EQ(ExtractPaths(&v), want) << text;
  }
  // A null pointer is accepted and means that there are no paths.
  EXPECT_THAT(ExtractPaths(nullptr), IsEmpty());
}

TEST(PathPolicy, PathWithin) {
  struct Case {
    const char* base;
    const char* target;
    bool want;
  };
  // A folder counts as within itself, and a trailing slash makes no difference. The paths are
  // normalized first, so "/a/../b" is judged as "/b". An absolute path and a relative one are
  // never within each other, whichever is the base.
  const Case cases[] = {
      {"/a", "/a", true},
      {"/a", "/a/", true},
      {"/a/", "/a/b", true},
      {"/a", "/a/b/c", true},
      {"/a", "/ab", false},  // sibling sharing a prefix
      {"/a", "/a_evil/x", false},
      {"/a/b", "/a", false},
      {"/a", "/b", false},
      {"/a", "/a/../b", false},
      {"/a", "/a/b/../c", true},
      {"/", "/anything", true},
      {"a", "/a/b", false},  // relative against absolute
      {"/a", "a/b", false},
      {"a", "a/b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(pathWithin(c.base, c.target), c.want) << c.base << " | " << c.target;
}

TEST(PathPolicy, ResolvePhysical) {
  // This test does not use the fixture, so it makes its own folder and resolves it first;
  // otherwise a link in the temporary path would make each expected value differ.
  TempDir tmp;
  const std::string T = Physical(tmp.path());
  MakeFile(T + "/real/f.txt");
  Link(T + "/real", T + "/ln");
  Link("real", T + "/rln");
  Link(T + "/nowhere", T + "/dangling");
  // The nearest existing ancestor is resolved and the missing rest is appended: T/ln becomes
  // T/real, then missing1/missing2 follows. A dangling link is not treated as a missing part,
  // because making a file through it would land at its target; the empty result says that the
  // place cannot be determined.
  const std::pair<std::string, std::string> cases[] = {
      {T + "/real/f.txt", T + "/real/f.txt"},
      {T + "/ln/f.txt", T + "/real/f.txt"},                   // existing, through a link
      {T + "/rln", T + "/real"},
      {T + "/ln/missing1/missing2", T + "/real/missing1/missing2"},  // missing tail under a link
      {T + "/rln/../ln/new", T + "/real/new"},
      {T + "/dangling", ""},
      {T + "/dangling/x", ""},
      {T + "/real/f.txt/x", T + "/real/f.txt/x"},  // the nearest existing ancestor is a file
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(resolvePhysical(in), want) << in;
}

}  // namespace
}  // namespace guard
