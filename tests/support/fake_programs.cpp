/*
 * Writes shell scripts that stand in for real programs and reads back what they logged. Install
 * puts the recording preamble ahead of the test's own lines, so the record is made before those
 * lines run, and Recorded and Args turn the files it leaves back into values.
 */
#include "support/fake_programs.h"

#include <sys/stat.h>

#include <filesystem>

#include "support/testsupport.h"

namespace testsupport {

namespace {

// Renaming a finished .tmp file into place means a reader polling for pid or argc never sees it
// half written.
constexpr const char* kRecorder = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
d="$FAKE_REC/$(basename "$0")"
mkdir -p "$d"
put() { printf '%s' "$2" > "$d/$1.tmp" && mv "$d/$1.tmp" "$d/$1"; }
put pid $$
i=0
for a in "$@"; do i=$((i+1)); printf '%s' "$a" > "$d/arg$i"; done
put argc $i
)SH";

}  // namespace

FakePrograms::FakePrograms(std::string binDir, std::string recDir) : bin(std::move(binDir)), rec(std::move(recDir)) {
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(rec);
}

void FakePrograms::Install(const std::string& name, const std::string& lines) const {
  WriteFile(bin + "/" + name, std::string(kRecorder) + lines + "\n");
  ::chmod((bin + "/" + name).c_str(), 0755);
}

std::string FakePrograms::Recorded(const std::string& program, const std::string& what) const {
  const std::string file = rec + "/" + program + "/" + what;
  return FileExists(file) ? ReadFile(file) : "";
}

std::optional<std::vector<std::string>> FakePrograms::Args(const std::string& program) const {
  const std::string argc = Recorded(program, "argc");
  // A run without arguments records "0", which gives an empty list and not nullopt.
  if (argc.empty()) return std::nullopt;
  std::vector<std::string> args;
  for (int i = 1; i <= std::stoi(argc); ++i) args.push_back(Recorded(program, "arg" + std::to_string(i)));
  return args;
}

}  // namespace testsupport
