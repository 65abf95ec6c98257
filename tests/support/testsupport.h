#pragma once
// Small fixtures shared by the tests: a scratch directory, scoped environment
// changes, file helpers and a runner for the built program.
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // name may use "/" between its elements; on Windows they become "\\".
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) a variable and restores the old state after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A private data directory and secret-store key folder for one test, and none
// of the environment variables that override saved settings.
struct IsolatedSettings {
  TempDir tmp;
  ScopedEnv dataDir{"HALVARD_DATA_DIR", tmp / "data"};
  ScopedEnv configHome{"XDG_CONFIG_HOME", tmp / "xdg"};
  ScopedEnv legacy{"MCP_ALLOW_LEGACY_TOKEN", std::nullopt};
  ScopedEnv mode{"CLOUDFLARE_TUNNEL_MODE", std::nullopt};
  ScopedEnv token{"CLOUDFLARE_TUNNEL_TOKEN", std::nullopt};
  ScopedEnv domain{"CLOUDFLARE_CUSTOM_DOMAIN", std::nullopt};
};

// Switches the process's time zone for one test; the C library reads TZ again
// only through tzset, so it is called on the way in and after TZ is put back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);

 private:
  struct Retzset {
    ~Retzset();
  };
  Retzset retzset_;  // declared first, so it runs after env_ has put TZ back
  ScopedEnv env_;
};

// Runs a test under a known umask, so the modes asked for are the modes seen.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);
// Permission bits of the file (lstat).
unsigned FileMode(const std::string& path);
// Whether the tests run under Wine standing in for Windows (a few things Wine
// does not do are then left unchecked, each saying why).
bool UnderWine();

// The permission bits where the system keeps them; nothing on Windows, which
// has none (its files are guarded by access lists instead).
std::optional<unsigned> PosixMode(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);

// Text as a program writing it through the C library's text streams puts it
// out here: unchanged, or with every "\n" as "\r\n" on Windows.
std::string NativeLines(const std::string& text);

// The path with its separators as the system writes them: unchanged, or
// every "/" as "\\" on Windows.
std::string NativePath(std::string path);

// The variable the home folder is taken from ("USERPROFILE" on Windows).
#ifdef _WIN32
inline constexpr const char* kHomeVariable = "USERPROFILE";
#else
inline constexpr const char* kHomeVariable = "HOME";
#endif

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal or not started
  std::string out;
  std::string err;
};

// Runs a program with exactly the given environment, standard input from
// `input`, and a hard limit after which it (on Windows, its whole tree) is
// killed.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& input = "",
              std::chrono::seconds limit = std::chrono::seconds(30));

// Exchanges two paths again and again (an atomic rename exchange) on a thread
// of its own until stopped or until the limit passes: the other side of a race
// between a path check and an open.
class Swapper {
 public:
  Swapper(std::string a, std::string b, std::chrono::seconds limit = std::chrono::seconds(60));
  ~Swapper();
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  // Stops and waits for the thread; safe to call twice.
  void Stop();
  long Swaps() const { return swaps_.load(); }
  // The errno of a failed exchange (the thread then stops), 0 when none failed.
  int Error() const { return error_.load(); }

 private:
  std::atomic<long> swaps_{0};
  std::atomic<int> error_{0};
  std::jthread thread_;
};

// Polls cond every 10 ms until it holds or the limit passes; true if it held.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// Eventually for what a window or a new process under Wine must do: a hang
// guard only. On a fresh machine the first program of the tests to open a
// window took about 20 s to show it (CI, twice); later ones take milliseconds.
inline constexpr std::chrono::seconds kWindowSettle{120};
template <class F>
bool Settles(F cond) {
  return Eventually(cond, kWindowSettle);
}

}  // namespace testsupport

#include <thread>

template <class F>
bool testsupport::Eventually(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}
