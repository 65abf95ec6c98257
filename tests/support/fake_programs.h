#pragma once
// Stand-in programs for tests of code that runs outside programs (dialogs,
// browsers, openers): each installed program records its pid and every
// argument under <rec>/<name>/ ("argc" written last, so its presence means the
// record is whole) and then runs the test's shell lines.
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class FakePrograms {
 public:
  // bin: where the programs go (put it on PATH); rec: where they record. The
  // programs find rec through $FAKE_REC, which the caller sets.
  FakePrograms(std::string bin, std::string rec);

  void Install(const std::string& name, const std::string& lines = "") const;
  // One recorded value ("pid", "argc", "arg1", or what the lines wrote), "" when absent.
  std::string Recorded(const std::string& program, const std::string& what) const;
  // The arguments of the program's last run; nothing when it has not run.
  std::optional<std::vector<std::string>> Args(const std::string& program) const;

  const std::string bin, rec;
};

}  // namespace testsupport
