// The audit log's group commit: see audit_writer.h.
#include "guard/audit_writer.h"

#include <utility>

namespace guard {

void AuditWriter::Write(std::string record) {
  std::unique_lock lock(mu_);
  const uint64_t mine = ++handedOver_;
  if (pending_.empty()) {
    pending_ = std::move(record);
  } else {
    pending_ += record;
  }
  // Wait while another caller writes; once it is done, either that batch held
  // this record or this caller writes the next batch itself.
  for (;;) {
    if (written_ >= mine) return;
    if (!writing_) break;
    done_.wait(lock);
  }
  writing_ = true;
  std::string batch = std::exchange(pending_, std::string());
  const uint64_t last = handedOver_;
  lock.unlock();
  WriteBatch(batch);
  lock.lock();
  written_ = last;
  writing_ = false;
  done_.notify_all();
}

void AuditWriter::WriteBatch(std::string_view batch) {
  if (append_(batch)) return;
  // The append took the batch back: try its records one at a time.
  if (batch.find('\n') == batch.size() - 1) return;
  while (!batch.empty()) {
    size_t end = batch.find('\n');
    end = end == std::string_view::npos ? batch.size() : end + 1;
    (void)append_(batch.substr(0, end));
    batch.remove_prefix(end);
  }
}

}  // namespace guard
