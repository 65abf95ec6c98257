#pragma once
#include <cstdint>
#include <string>

namespace guard {

// One record of "audit.log"; the order of the fields is the key order of the line.
struct AuditEntry {
  std::string OperationID;
  std::string ClientName;
  std::string ClientVersion;
  std::string Phase;
  std::string StartedAt;
  std::string Timestamp;  // filled with the current UTC time when empty
  std::string Action;
  std::string Tool;
  std::string Target;
  std::string Verdict;
  std::string Reason;
  int64_t DurationMs = 0;
  // Who the credential of the call names: "oauth:<client id>", "bearer",
  // "access:<e-mail>" or "stdio"; the one record field a client cannot choose.
  std::string Principal;
};

// Whether LogAudit returns only once its record is written (kWritten), or
// once it is handed over (kHandedOver). Records are written in the order they
// are handed over, so a record that is followed by one of the same call that
// is waited for (a call's "started" record, the tool's own record before the
// "finished" one) need not be waited for itself: it is on disk before the
// answer all the same.
enum class AuditWait { kWritten, kHandedOver };

// The record as one compact JSON line (without the line feed); empty optional
// fields are left out, duration_ms always stays.
std::string encodeAuditEntry(const AuditEntry& e);

}  // namespace guard
