// Plays a run of the program for the run-record tests: records itself in the
// folder argv[1] (ending what dead runs left there), starts the shell command
// argv[3] as a tree, writes the tree leader's id to the file argv[2], and runs
// until its standard input ends; then it ends the tree and its record as a
// clean end of the program does.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto ended = platform::StartRunRecord(argv[1]);
  if (!ended) {
    std::fprintf(stderr, "%s\n", ended.error().Text().c_str());
    return 1;
  }
  auto tree = platform::ChildProcess::Start({"/bin/sh", {"/bin/sh", "-c", argv[3]}, "", std::nullopt, false, ""});
  if (!tree) {
    std::fprintf(stderr, "%s\n", tree.error().Text().c_str());
    return 1;
  }
  const std::string out = argv[2], temp = out + ".tmp";
  {
    std::ofstream f(temp);
    f << (*tree)->Pid() << "\n";
  }
  std::rename(temp.c_str(), out.c_str());
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  (*tree)->KillTree();
  (void)(*tree)->WaitExit();
  (*tree)->Reap();
  platform::EndRunRecord();
  return 0;
}
