#pragma once
// Group commit for the audit log. Each caller hands over its whole record and
// returns once the record has been written. Whoever finds no write in progress
// becomes the writer of everything handed over so far, with one append; those
// arriving meanwhile wait, and when it is done the first of them writes the
// next batch. So one caller at a time appends, records stay whole lines, a
// thread's records keep their order, each caller writes at most one batch, and
// callers contend for a short hand-over rather than for the file.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace guard {

class AuditWriter {
 public:
  // Appends whole records to the file. On failure nothing of `data` may be
  // left half-written (the append takes it back).
  using Append = std::function<base::Result<void>(std::string_view data)>;

  explicit AuditWriter(Append append) : append_(std::move(append)) {}

  // Writes one record (a line, ending in a line feed) and returns when it is
  // written or lost. A batch that cannot be written as a whole is written
  // record by record, so a full disk costs the records that do not fit and
  // no more.
  void Write(std::string record);

 private:
  void WriteBatch(std::string_view batch);

  Append append_;
  std::mutex mu_;
  std::condition_variable done_;
  std::string pending_;      // under mu_: records handed over, not yet taken
  uint64_t handedOver_ = 0;  // under mu_: records handed over so far
  uint64_t written_ = 0;     // under mu_: of those, the ones written or lost
  bool writing_ = false;     // under mu_: a caller is writing a batch
};

}  // namespace guard
