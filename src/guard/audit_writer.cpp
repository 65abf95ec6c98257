// The audit log's group commit: see audit_writer.h.
#include "guard/audit_writer.h"

#include <utility>

#include "platform/addresswait.h"

namespace guard {

uint32_t AuditWriter::Node::Await() {
  // A batch takes some microseconds: a short look first spares the sleep.
  for (int i = 0; i < 200; ++i) {
    if (uint32_t s = state.load(std::memory_order_acquire); s != kPending) return s;
  }
  uint32_t s;
  while ((s = state.load(std::memory_order_acquire)) == kPending) platform::WaitWhileEqual(state, kPending);
  return s;
}

void AuditWriter::Node::Post(uint32_t to, Node* batch) {
  handed = batch;
  state.store(to, std::memory_order_release);
  platform::WakeOne(state);
}

AuditWriter::~AuditWriter() {
  // Nobody writes once the owner goes; what was handed over without a wait
  // and never taken is written now.
  if (Node* rest = TakeAll()) WriteList(rest);
}

void AuditWriter::Push(Node* n) {
  Node* old = head_.load(std::memory_order_relaxed);
  do {
    n->next = old;
  } while (!head_.compare_exchange_weak(old, n, std::memory_order_release, std::memory_order_relaxed));
}

AuditWriter::Node* AuditWriter::TakeAll() {
  Node* n = head_.exchange(nullptr, std::memory_order_acquire);
  Node* fifo = nullptr;
  while (n) {
    Node* next = n->next;
    n->next = fifo;
    fifo = n;
    n = next;
  }
  return fifo;
}

void AuditWriter::Write(std::string record, bool wait) {
  // A record nobody waits for lives on the heap until its writer is done
  // with it; the caller's own otherwise.
  Node mine;
  Node* n = wait ? &mine : new Node;
  n->data = std::move(record);
  n->waited = wait;
  Push(n);  // n is the writer's from here on
  if (!writing_.exchange(true, std::memory_order_acquire)) Lead(nullptr);
  if (!wait) return;
  for (;;) {
    const uint32_t s = mine.Await();
    if (s == kWritten) return;
    // kLead: this caller writes the batch handed to it, its own record in it.
    mine.state.store(kPending, std::memory_order_relaxed);
    Lead(mine.handed);
  }
}

void AuditWriter::Lead(Node* first) {
  for (int round = 0;; ++round) {
    Node* batch = first ? std::exchange(first, nullptr) : TakeAll();
    if (!batch) {
      writing_.store(false, std::memory_order_release);
      // A record pushed after the take that found the writer still busy is
      // nobody's unless this writer goes on.
      if (head_.load(std::memory_order_acquire) == nullptr || writing_.exchange(true, std::memory_order_acquire)) return;
      continue;
    }
    if (round >= kRounds) {
      // Pass the writing on to a caller of this batch who waits anyway.
      for (Node* n = batch; n; n = n->next) {
        if (!n->waited) continue;
        n->Post(kLead, batch);
        return;
      }
    }
    WriteList(batch);
  }
}

void AuditWriter::WriteList(Node* list) {
  std::string batch;
  size_t bytes = 0;
  for (Node* n = list; n; n = n->next) bytes += n->data.size();
  batch.reserve(bytes);
  for (Node* n = list; n; n = n->next) batch += n->data;
  WriteBatch(batch);
  while (list) {
    Node* next = list->next;  // read first: a released caller's node is gone
    if (list->waited) {
      list->Post(kWritten);
    } else {
      delete list;
    }
    list = next;
  }
}

void AuditWriter::WriteBatch(std::string_view batch) {
  if (batch.empty() || append_(batch)) return;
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
