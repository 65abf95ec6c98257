#include "guard/audit.h"

#include <re2/re2.h>

#include <chrono>
#include <memory>

#include "base/json.h"
#include "base/time.h"
#include "base/utf8.h"
#include "guard/manager.h"
#include "platform/fs.h"

namespace guard {

namespace {

constexpr std::string_view kHidden = "[已隐藏]";
constexpr size_t kMaxChars = 800;

struct MaskRule {
  const char* pattern;
  const char* rewrite;  // RE2 rewrite: \1 is the first group
};

constexpr MaskRule kMaskRules[] = {
    {R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)", "Bearer [已隐藏]"},
    {R"((?i)(["']?(?:[a-z0-9_]*(?:token|password|secret|api[_-]?key)|authorization|state|code)["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s&;,]+))",
     R"(\1[已隐藏])"},
    {R"((https?://)[^\s/@]+:[^\s/@]+@)", R"(\1[已隐藏]@)"},
};

const std::vector<std::unique_ptr<RE2>>& MaskPatterns() {
  static const auto patterns = [] {
    std::vector<std::unique_ptr<RE2>> out;
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const auto& r : kMaskRules) out.push_back(std::make_unique<RE2>(r.pattern, opts));
    return out;
  }();
  return patterns;
}

// What each masking rule cannot match without, checked first because most texts
// hold nothing to mask: "bearer" in any case; ":" or "="; "://" and "@".
bool MayMatch(size_t rule, std::string_view text) {
  switch (rule) {
    case 0: {
      static constexpr std::string_view kWord = "bearer";
      for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < kWord.size() && (text[i + k] | 0x20) == kWord[k]) ++k;
        if (k == kWord.size()) return true;
      }
      return false;
    }
    case 1:
      return text.find_first_of(":=") != std::string_view::npos;
    case 2:
      return text.find("://") != std::string_view::npos && text.find('@') != std::string_view::npos;
    default:
      return true;
  }
}

void ReplaceAll(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(with);
    pos = hit + needle.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

struct Secrets {
  std::string secretPath, tunnel, cpolar, natapp;
};

std::string Redact(std::string_view input, const Secrets& s) {
  std::string text(input);
  for (const std::string* secret : {&s.secretPath, &s.tunnel, &s.cpolar, &s.natapp}) ReplaceAll(text, *secret, kHidden);
  const auto& patterns = MaskPatterns();
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (!patterns[i]->ok()) return std::string(kHidden);  // cannot mask: show nothing
    if (!MayMatch(i, text)) continue;
    RE2::GlobalReplace(&text, *patterns[i], kMaskRules[i].rewrite);
  }
  // Cut at 800 characters (code points; an invalid byte counts as one).
  size_t chars = 0, pos = 0;
  while (pos < text.size() && chars < kMaxChars) {
    pos += base::utf8::Decode(text, pos).size;
    ++chars;
  }
  if (pos >= text.size()) return text;
  std::string cut;
  cut.reserve(pos + 3);
  for (size_t i = 0; i < pos;) {
    base::utf8::Rune r = base::utf8::Decode(text, i);
    base::utf8::Append(cut, r.cp);
    i += r.size;
  }
  cut += "…";
  return cut;
}

}  // namespace

std::string encodeAuditEntry(const AuditEntry& e) {
  base::json::Writer w({.indent = 0, .escapeLineSeparators = true});
  w.BeginObject();
  auto opt = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  opt("operation_id", e.OperationID);
  opt("client_name", e.ClientName);
  opt("client_version", e.ClientVersion);
  opt("phase", e.Phase);
  opt("started_at", e.StartedAt);
  w.Key("timestamp").String(e.Timestamp);
  w.Key("action").String(e.Action);
  opt("tool", e.Tool);
  opt("target", e.Target);
  w.Key("verdict").String(e.Verdict);
  opt("reason", e.Reason);
  w.Key("duration_ms").Int(e.DurationMs);
  w.EndObject();
  return w.Take();
}

std::string Manager::RedactAuditText(std::string_view text) const {
  const Config cfg = Get();
  return Redact(text, {cfg.SecretPath, cfg.TunnelToken, cfg.CpolarToken, cfg.NatappToken});
}

void Manager::LogAudit(const AuditEntry& entry) const {
  Secrets secrets;
  {
    // One look at the secrets serves all four fields of the record.
    std::shared_lock l(mu_);
    secrets = {cfg_.SecretPath, cfg_.TunnelToken, cfg_.CpolarToken, cfg_.NatappToken};
  }
  AuditEntry e = entry;
  e.Target = Redact(e.Target, secrets);
  e.Reason = Redact(e.Reason, secrets);
  e.ClientName = Redact(e.ClientName, secrets);
  e.ClientVersion = Redact(e.ClientVersion, secrets);
  if (e.Timestamp.empty()) e.Timestamp = base::FormatRFC3339(std::chrono::system_clock::now());
  std::string line = encodeAuditEntry(e);
  line.push_back('\n');
  (void)platform::AppendFileOnce(auditFile_, line, 0600);
}

}  // namespace guard
