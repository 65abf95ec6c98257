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

// Each check below tells what a rule's pattern cannot match without. They run
// first because most texts hold nothing to mask, and they see the text with
// ASCII letters in lower case, so a plain search finds a word in any case.
constexpr auto npos = std::string_view::npos;
bool Has(std::string_view t, std::string_view part) { return t.find(part) != npos; }

bool HasMysqlPasswordFlag(std::string_view t) { return Has(t, "-p") && (Has(t, "mysql") || Has(t, "mariadb")); }
bool HasSshpass(std::string_view t) { return Has(t, "-p") && Has(t, "sshpass"); }
bool HasBearer(std::string_view t) { return Has(t, "bearer"); }
// "authorization", its separator, a scheme word, blanks and then a credential
// that is not masked yet: "Authorization: Bearer [已隐藏]" is left as it is.
bool HasAuthorizationCredential(std::string_view t) {
  static constexpr std::string_view kKey = "authorization";
  for (size_t at = t.find(kKey); at != npos; at = t.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    auto skip = [&](std::string_view set) {
      while (i < t.size() && set.find(t[i]) != npos) ++i;
    };
    skip("\"' \t\r\n\f:=");
    skip("abcdefghijklmnopqrstuvwxyz0123456789._+-");
    if (i == t.size() || (t[i] != ' ' && t[i] != '\t')) continue;
    skip(" \t");
    if (i < t.size() && t[i] != '[') return true;
  }
  return false;
}
bool HasKeySeparator(std::string_view t) { return Has(t, ":") || Has(t, "="); }  // two memchr beat find_first_of
// "passwd", or "key" right after "secret", "access" or "private" and perhaps
// "_" or "-". Looking back from "key" is cheaper than searching for words that
// start with common letters.
bool HasMoreKeyNames(std::string_view t) {
  if (!HasKeySeparator(t)) return false;
  if (Has(t, "passwd")) return true;
  for (size_t at = t.find("key"); at != npos; at = t.find("key", at + 3)) {
    std::string_view before = t.substr(0, at);
    if (before.ends_with('_') || before.ends_with('-')) before.remove_suffix(1);
    if (before.ends_with("secret") || before.ends_with("access") || before.ends_with("private")) return true;
  }
  return false;
}
bool HasSecretOption(std::string_view t) {
  return Has(t, "--") && (Has(t, "secret") || Has(t, "passw") || Has(t, "token") || Has(t, "key"));
}
bool HasHttpUserinfo(std::string_view t) { return Has(t, "://") && Has(t, "@"); }
// A "://" whose authority (up to "/" or white space) holds ":" and, after it, "@".
bool HasUrlUserinfo(std::string_view t) {
  for (size_t at = t.find("://"); at != npos; at = t.find("://", at + 3)) {
    std::string_view authority = t.substr(at + 3);
    authority = authority.substr(0, authority.find_first_of("/ \t\r\n\f"));
    size_t colon = authority.find(':');
    if (colon != npos && authority.find('@', colon + 1) != npos) return true;
  }
  return false;
}

bool HasPrivateKeyBlock(std::string_view t) { return Has(t, "-----begin") && Has(t, "private key"); }
bool HasCurl(std::string_view t) { return Has(t, "curl") && Has(t, " -"); }
bool HasRegistryLogin(std::string_view t) {
  return Has(t, "login") && Has(t, "-p") && (Has(t, "docker") || Has(t, "podman") || Has(t, "nerdctl"));
}
bool HasOpensslPass(std::string_view t) { return Has(t, "-pass") && Has(t, "pass:"); }
bool HasAwsKeyId(std::string_view t) { return Has(t, "akia") || Has(t, "asia"); }
// The prefixes of the token shapes below ("gh", one of pousr, "_"; ...).
bool HasTokenPrefix(std::string_view t) {
  for (size_t at = t.find("gh"); at != npos; at = t.find("gh", at + 2)) {
    if (at + 3 < t.size() && t[at + 3] == '_' && std::string_view("pousr").find(t[at + 2]) != npos) return true;
  }
  return Has(t, "github_pat_") || Has(t, "sk-") || Has(t, "xox") || Has(t, "glpat-") || Has(t, "aiza");
}
bool HasCookie(std::string_view t) { return Has(t, "cookie"); }
bool HasUserinfo(std::string_view t) { return Has(t, "@") && Has(t, ":"); }

// Written over raw pointers so the compiler turns it into vector code.
void FoldAscii(std::string_view text, std::string& out) {
  out.resize(text.size());
  char* o = out.data();
  const char* in = text.data();
  for (size_t i = 0, n = text.size(); i < n; ++i) {
    o[i] = static_cast<char>(in[i] + (in[i] >= 'A' && in[i] <= 'Z' ? 32 : 0));
  }
}

struct MaskRule {
  const char* pattern;
  const char* rewrite;                         // RE2 rewrite: \1 is the first group
  bool (*mayMatch)(std::string_view folded);  // false when the pattern cannot match
};

// Applied in this order. Several rewrites name groups of which only one takes
// part in a match: RE2 writes an unmatched group as empty text.
constexpr MaskRule kMaskRules[] = {
    // A private-key block, from its BEGIN line through its END line; first, so
    // no rule below can break its header apart. A block without its END line
    // (cut off earlier) loses everything after the header.
    {R"((-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)(?s:.*?)(-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|$))",
     R"(\1[已隐藏]\2)", HasPrivateKeyBlock},
    // MySQL/MariaDB clients take the password glued to -p anywhere on their
    // command. A ";", "&" or "|" outside quotes ends the command, so the -p of
    // the next program (often a port) stays. Before the key-and-value rule,
    // whose masking could unbalance the quotes stepped over here.
    {R"(((?i:\b(?:mysql[a-z]*|mariadb(?:-[a-z]+)?)\b)(?:[^;&|\r\n"']|"[^"\r\n]*"|'[^'\r\n]*')*?[ \t]-p)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s;&|]+))",
     R"(\1[已隐藏])", HasMysqlPasswordFlag},
    // sshpass takes the password after its own -p, before the program it
    // runs, whose -p is a port.
    {R"(((?i:\bsshpass\b)(?:[ \t]+-[^p\s]\S*)*[ \t]+-p[ \t]*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s;&|]+))",
     R"(\1[已隐藏])", HasSshpass},
    // curl's -u/--user and -U/--proxy-user take user:password: the user stays.
    // Only on a curl command: -u and --user mean other things elsewhere (sort
    // -u, git push -u, docker run --user 1000:1000).
    {R"(((?i:\bcurl\b)(?:[^;&|\r\n"']|"[^"\r\n]*"|'[^'\r\n]*')*?[ \t](?:-[a-zA-Z]*[uU][ \t]*|--(?:proxy-)?user(?:[ \t]+|=)))(?:('[^:'\r\n]*:)[^'\r\n]*|("[^:"\r\n]*:)[^"\r\n]*|([^\s:'"]*:)[^\s;&|'"]+))",
     R"(\1\2\3\4[已隐藏])", HasCurl},
    // docker/podman login -p PW (--password-stdin has no value to hide).
    {R"(((?i:\b(?:docker|podman|nerdctl)\b)(?:[ \t]+[^\s;&|]+)*?[ \t]+(?i:login)\b(?:[^;&|\r\n"']|"[^"\r\n]*"|'[^'\r\n]*')*?[ \t](?:-p(?:[ \t]+|=)?|--password(?:[ \t]+|=)))(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s;&|]+))",
     R"(\1[已隐藏])", HasRegistryLogin},
    // openssl's -passin/-passout/-pass pass:PW; env:, file: and fd: name no secret.
    {R"(((?:^|\s)-pass(?:in|out)?[ \t]+)(?:('pass:)[^'\r\n]*|("pass:)[^"\r\n]*|(pass:)[^\s;&|'"]+))",
     R"(\1\2\3\4[已隐藏])", HasOpensslPass},
    {R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)", "Bearer [已隐藏]", HasBearer},
    // After an Authorization key, the credential of any other scheme (Basic,
    // Token, Digest, Negotiate...): a token68 or name=value parameters, quotes
    // perhaps escaped inside JSON. Before the key-and-value rule, which masks
    // only the scheme word.
    {R"((?i)(authorization["']?\s*[:=]\s*["']?)([a-z][a-z0-9._+-]*)[ \t]+(?:[a-z0-9._~+-]+=(?:\\?"[^"\\\r\n]*\\?"|[^\s,"'\\]+)(?:[ \t]*,[ \t]*[a-z0-9._~+-]+=(?:\\?"[^"\\\r\n]*\\?"|[^\s,"'\\]+))*|[a-z0-9._~+/-]+=*))",
     R"(\1\2 [已隐藏])", HasAuthorizationCredential},
    {R"((?i)(["']?(?:[a-z0-9_]*(?:token|password|secret|api[_-]?key)|authorization|state|code)["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s&;,]+))",
     R"(\1[已隐藏])", HasKeySeparator},
    // Secret key names that do not end in token/password/secret/apikey (AWS
    // and S3 secret_key, access_key; private_key; passwd). Not right after
    // "/", so "/etc/passwd: ..." stays readable.
    {R"((?i)((?:^|[^/a-z0-9_])["']?[a-z0-9_]*(?:(?:secret|access|private)[_-]?key|passwd)["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s&;,]+))",
     R"(\1[已隐藏])", HasMoreKeyNames},
    // Long options that take the secret as the next word (--client-secret abc).
    // A next word starting with "-" is another option, not a value.
    {R"((?i)((?:^|\s)--[a-z0-9_-]*(?:secret|password|passwd|token|(?:api|secret|access)[_-]?key)[ \t]+)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s&;,-][^\s&;,]*))",
     R"(\1[已隐藏])", HasSecretOption},
    {R"((https?://)[^\s/@]+:[^\s/@]+@)", R"(\1[已隐藏]@)", HasHttpUserinfo},
    // User and password in URLs of the other schemes (postgres, mysql, redis
    // with an empty user, amqp, mongodb, ftp...), in the shape of the rule above.
    {R"(([A-Za-z][A-Za-z0-9+.-]*://)[^\s/@]*:[^\s/@]+@)", R"(\1[已隐藏]@)", HasUrlUserinfo},
    // A token as the whole user part of an http(s) URL (https://TOKEN@host).
    // Ends before "?" and "#", so an "@" in a query or fragment stays.
    {R"(((?i:https?://))[^\s/@:?#]+@)", R"(\1[已隐藏]@)", HasHttpUserinfo},
    // user:password@ without a scheme: //bob:pw@server/share, proxy=u:p@host.
    {R"((^|[\s/\\=])[^\s/\\@:'"=]*:[^\s/\\@'"]+@)", R"(\1[已隐藏]@)", HasUserinfo},
    // Tokens whose shape gives them away wherever they stand, with no key in
    // front: GitHub, OpenAI-style sk-, Slack, GitLab, Google API keys. The word
    // boundary keeps "task-list" and the like readable.
    {R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|sk-[A-Za-z0-9_-]{20,}|xox[abposr]-[A-Za-z0-9-]{10,}|glpat-[A-Za-z0-9_-]{20,}|AIza[0-9A-Za-z_-]{30,}))",
     "[已隐藏]", HasTokenPrefix},
    // An AWS access key id, with the 40-character secret written beside it.
    {R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b([\s:=,;"']+)[A-Za-z0-9/+]{40})", R"([已隐藏]\1[已隐藏])", HasAwsKeyId},
    {R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)", "[已隐藏]", HasAwsKeyId},
    // Cookie and Set-Cookie values, to the end of the line or the quote.
    {R"((?i)(\b(?:set-)?cookie["']?[ \t]*:[ \t]*)(?:"[^"\r\n]*"|[^'"\r\n]+))", R"(\1[已隐藏])", HasCookie},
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
  std::string folded;
  FoldAscii(text, folded);
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (!patterns[i]->ok()) return std::string(kHidden);  // cannot mask: show nothing
    if (!kMaskRules[i].mayMatch(folded)) continue;
    if (RE2::GlobalReplace(&text, *patterns[i], kMaskRules[i].rewrite) > 0) FoldAscii(text, folded);
  }
  // Cut at 800 characters (code points; an invalid byte counts as one), only
  // now: a secret straddling the cut was masked whole above.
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
  opt("principal", e.Principal);
  w.EndObject();
  return w.Take();
}

std::string Manager::RedactAuditText(std::string_view text) const {
  const Config cfg = Get();
  return Redact(text, {cfg.SecretPath, cfg.TunnelToken, cfg.CpolarToken, cfg.NatappToken});
}

void Manager::LogAudit(const AuditEntry& entry, AuditWait wait) const {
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
  auditWriter_.Write(std::move(line), wait == AuditWait::kWritten);
}

base::Result<void> Manager::appendAudit(std::string_view data) const {
  // Through the held folder, so no record is lost while a folder above it has
  // been renamed.
  if (auditDirHandle_) return auditDirHandle_->AppendFileOnce(auditName_, data, 0600);
  return platform::AppendFileOnce(auditFile_, data, 0600);
}

}  // namespace guard
