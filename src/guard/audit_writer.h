#pragma once
// Group commit for the audit log. Each caller hands over its whole record
// (a push onto a lock-free list) and returns once the record has been
// written. Whoever finds nobody writing becomes the writer: it takes every
// record handed over so far and writes them with one append, in the order
// they were handed over, then takes what came meanwhile, until nothing is
// left; after a few rounds it passes the writing on to a caller whose record
// it just took, so no caller writes for others for long. Each waiting caller
// sleeps on its own record, so a batch wakes exactly its callers. Records stay
// whole lines, a thread's records keep their order, and callers contend for
// neither a lock nor the file.
#include <atomic>
#include <cstdint>
#include <functional>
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
  ~AuditWriter();

  // Writes one record (a line, ending in a line feed) and returns when it is
  // written or lost; without `wait`, once it is handed over (written now if
  // nobody else writes, else by the writer before it stops). Records are
  // written in the order they are handed over, so a caller that waits for its
  // last record has all its earlier ones written too. A batch that cannot be
  // written as a whole is written record by record, so a full disk costs the
  // records that do not fit and no more.
  void Write(std::string record, bool wait = true);

 private:
  struct Node {
    std::string data;
    Node* next = nullptr;
    bool waited = false;  // its caller waits (the node is the caller's)
    // kPending, then kWritten, or kLead (the caller writes `handed` next).
    // The writer touches nothing of the node after the change but the
    // word's address (see platform/addresswait.h), so the caller may let the
    // node go as soon as it sees the change.
    std::atomic<uint32_t> state{0};
    Node* handed = nullptr;
    uint32_t Await();
    void Post(uint32_t to, Node* batch = nullptr);
  };
  static constexpr uint32_t kPending = 0, kWritten = 1, kLead = 2;
  // How many batches a writer writes before it passes the writing on.
  static constexpr int kRounds = 4;

  void Push(Node* n);
  // Writes batches while records are handed over; `first` is a batch already
  // taken (oldest first), or nullptr.
  void Lead(Node* first);
  // Writes a batch (oldest first) and lets its callers go.
  void WriteList(Node* list);
  void WriteBatch(std::string_view batch);
  // Takes every record handed over so far, oldest first.
  Node* TakeAll();

  Append append_;
  std::atomic<Node*> head_{nullptr};  // newest first
  std::atomic<bool> writing_{false};  // someone leads
};

}  // namespace guard
