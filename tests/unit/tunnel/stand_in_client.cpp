// A stand-in for the tunnel clients (cloudflared, cpolar, natapp) in the tunnel
// manager's tests, copied under their names into the folder the manager
// searches. Each run records in $FAKE_DUMP what it was given, as files named
// <what>.<run> with runs counted from 0: "env" (one "NAME=value" a line), "pwd"
// (the working folder), for an argument -config=<file> also "config" (the
// file's text) and "dirname" (its folder), and "args" (one argument a line)
// last, so that an "args" file means the whole record is there. Then it does
// what the lines of $FAKE_SCRIPT say, in order, and exits with 0:
//   out <text>, err <text>    the text and a line feed on standard output / error
//   err-fill <count> <char>   one line of <count> times <char> on standard error
//   sleep <ms>
//   exit <code>
//   stamp                     the time of day in nanoseconds into at.<run>
//   beat <name>               from now on appends one byte to <name> every 20 ms
//   spawn                     starts a copy of itself that records nothing and
//                             does what $FAKE_CHILD_SCRIPT says (no stamp, no spawn)
// Every record is written aside and renamed, so a run ended midway leaves no
// half-written file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/stdio.h"
#include "support/testsupport.h"

#ifdef _WIN32
#include <process.h>
#else
#include <spawn.h>
extern char** environ;
#endif

namespace {

using namespace std::chrono_literals;

// Whatever a test leaves running ends by itself after this.
constexpr auto kLife = 60s;

std::string Dump(const std::string& name) { return platform::Join(platform::Getenv("FAKE_DUMP"), name); }

void Record(const std::string& name, const std::string& text) {
  if (!platform::WriteFileAtomic(Dump(name), text, ".part-")) std::_Exit(90);
}

int RunNumber() {
  int n = 0;
  for (const auto& f : testsupport::ListDir(platform::Getenv("FAKE_DUMP"))) n += f.starts_with("args.") ? 1 : 0;
  return n;
}

void RecordRun(int run, const std::vector<std::string>& args) {
  const std::string suffix = "." + std::to_string(run);
  std::string env;
  for (const auto& e : platform::Environ()) env += e + "\n";
  Record("env" + suffix, env);
  Record("pwd" + suffix, platform::WorkingDir().value_or("?") + "\n");
  std::string argLines;
  for (const auto& a : args) {
    argLines += a + "\n";
    if (a.starts_with("-config=")) {
      const std::string file = a.substr(8);
      Record("config" + suffix, testsupport::ReadFile(file));
      Record("dirname" + suffix, file.substr(0, file.find_last_of("/\\")) + "\n");
    }
  }
  Record("args" + suffix, argLines);
}

// The same program, sharing this one's standard handles, process group (job on
// Windows) and environment, as a helper process of a real client would.
void SpawnChild() {
  auto self = platform::ExecutablePath();
  if (!self) std::_Exit(91);
#ifdef _WIN32
  // The C runtime joins the arguments into one command line unquoted.
  const std::string arg0 = "\"" + *self + "\"";
  if (::_spawnl(_P_NOWAIT, self->c_str(), arg0.c_str(), "--child", nullptr) == -1) std::_Exit(91);
#else
  pid_t pid;
  char* argv[] = {self->data(), const_cast<char*>("--child"), nullptr};
  if (::posix_spawn(&pid, self->c_str(), nullptr, nullptr, argv, environ) != 0) std::_Exit(91);
#endif
}

void Beat(const std::string& name) {
  std::thread([path = Dump(name)] {
    for (auto end = std::chrono::steady_clock::now() + kLife; std::chrono::steady_clock::now() < end;) {
      (void)platform::AppendFileOnce(path, ".", 0644);
      std::this_thread::sleep_for(20ms);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  const bool child = argc == 2 && std::string_view(argv[1]) == "--child";
  int run = -1;
  if (!child) {
    run = RunNumber();
    RecordRun(run, std::vector<std::string>(argv + 1, argv + argc));
  }
  auto out = platform::StdoutWriter::Open();
  std::istringstream script(platform::Getenv(child ? "FAKE_CHILD_SCRIPT" : "FAKE_SCRIPT"));
  for (std::string line; std::getline(script, line);) {
    const std::string verb = line.substr(0, line.find(' '));
    const std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
    if (verb == "out") {
      (void)out->Write(rest + "\n");
    } else if (verb == "err") {
      platform::WriteStderr(rest + "\n");
    } else if (verb == "err-fill") {
      const auto space = rest.find(' ');
      platform::WriteStderr(std::string(std::stoul(rest.substr(0, space)), rest.at(space + 1)) + "\n");
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(std::stol(rest)), kLife));
    } else if (verb == "exit") {
      std::_Exit(std::stoi(rest));
    } else if (verb == "stamp" && !child) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      Record("at." + std::to_string(run), std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    } else if (verb == "beat") {
      Beat(rest);
    } else if (verb == "spawn" && !child) {
      SpawnChild();
    } else {
      platform::WriteStderr("stand-in: unknown action: " + line + "\n");
      std::_Exit(92);
    }
  }
  std::_Exit(0);
}
