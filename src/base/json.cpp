/*
 * Reads JSON text into a tree of Value nodes and writes JSON back out. Parser is a recursive
 * descent over one cursor; the first failure is kept with its offset and the levels above it
 * return false. Numbers stay as their literal text from parser to writer, so digits and spelling
 * are not lost, and conversion happens only when a caller asks for an int64 or a double. Writer
 * appends to one buffer and keeps a stack of open containers, so Begin and End calls must pair up,
 * and inside an object each value must follow a Key.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace base::json {

// ---- Value ----

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
// The literal is stored unchecked, and Write later copies it out as it is, so the caller must pass
// valid JSON number text.
Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}
Value Value::Int(int64_t i) { return Number(std::to_string(i)); }
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}
Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

// Goes by spelling and not by value: 1.0 and 1e3 give nullopt although they are whole, and so does
// 9223372036854775808, one past the int64 maximum.
std::optional<int64_t> Value::AsInt64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  if (text_.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return out;
}

std::optional<double> Value::AsDouble() const {
  if (kind_ != Kind::Number) return std::nullopt;
  double out = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return out;
}

// Searches from the back, so the last of several members with the same key wins. A member holding
// null is returned as a pointer to that null, unlike in FindFold.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Ignores case for ASCII letters only and does not prefer an exact match: with members "Id" and
// then "ID", a lookup of "Id" finds the second. If the last match is null the result is nullptr,
// even when an earlier one holds a value.
const Value* Value::FindFold(std::string_view key) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    const std::string& k = it->first;
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      return it->second.IsNull() ? nullptr : &it->second;
    }
  }
  return nullptr;
}

// Missing or null counts as success and leaves out as it was, so callers can fill in defaults
// beforehand; false means a value of another type.
bool DecodeString(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = obj.FindFold(key);
  if (!v) return true;
  if (!v->IsString()) return false;
  out = v->AsString();
  return true;
}

// Appends to out without clearing it, and the items read before a non-string one stay there when
// the result is false.
bool DecodeStrings(const Value& obj, std::string_view key, std::vector<std::string>& out) {
  const Value* v = obj.FindFold(key);
  if (!v) return true;
  if (!v->IsArray()) return false;
  for (const auto& item : v->Items()) {
    if (!item.IsString()) return false;
    out.push_back(item.AsString());
  }
  return true;
}

bool DecodeBool(const Value& obj, std::string_view key, bool& out) {
  const Value* v = obj.FindFold(key);
  if (!v) return true;
  if (!v->IsBool()) return false;
  out = v->AsBool();
  return true;
}

// Does not look for an existing member with the key. The reference points into the vector, so the
// next Add may invalidate it.
Value& Value::Add(std::string key, Value v) {
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

// Structural and literal: numbers compare as text, so 1 and 1.0 differ, and members must come in
// the same order.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.bool_ == b.bool_;
    case Kind::Number:
    case Kind::String:
      return a.text_ == b.text_;
    case Kind::Array:
      return a.items_ == b.items_;
    case Kind::Object:
      return a.members_ == b.members_;
  }
  return false;
}

// ---- Parser ----

namespace {

// Each Parse method below starts with pos_ on the first character of its construct and, on
// success, leaves it just past the last.
class Parser {
 public:
  Parser(std::string_view s, ParseOptions o) : s_(s), opts_(o) {}

  Result<Value> Run() {
    SkipSpace();
    Value v;
    if (!ParseValue(v, 0)) return Fail(err_);
    // Whatever follows is left unread: "1 x" yields 1 here, while the full check below fails at
    // offset 2.
    if (opts_.firstValueOnly) return v;
    SkipSpace();
    if (pos_ != s_.size()) {
      Error("unexpected data after the value");
      return Fail(err_);
    }
    return v;
  }

 private:
  // Returns false so that callers can fail and record the reason in one statement; only the first
  // message is kept.
  bool Error(std::string_view what) {
    if (err_.empty()) err_ = "invalid JSON at offset " + std::to_string(pos_) + ": " + std::string(what);
    return false;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Error("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Only containers raise the depth, and the outermost one counts as 1. With maxDepth 2, [[1]]
  // parses and [[[1]]] fails at the third bracket, which also bounds the recursion.
  bool ParseValue(Value& out, int depth) {
    if (pos_ >= s_.size()) return Error("unexpected end of input");
    switch (s_[pos_]) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string str;
        if (!ParseString(str)) return false;
        out = Value::String(std::move(str));
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        out = Value::Bool(true);
        return true;
      case 'f':
        if (!Literal("false")) return false;
        out = Value::Bool(false);
        return true;
      case 'n':
        if (!Literal("null")) return false;
        out = Value();
        return true;
      default:
        return ParseNumber(out);
    }
  }

  bool Digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool ParseNumber(Value& out) {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // A leading zero ends the integer part, so for 01 the number is 0 and the 1 is left for the
    // next reader.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
      Digits();
    } else {
      return Error("invalid character looking for a value");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return Error("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digits()) return Error("invalid number");
    }
    out = Value::Number(std::string(s_.substr(start, pos_ - start)));
    return true;
  }

  bool Hex4(char32_t& cp) {
    if (pos_ + 4 > s_.size()) return Error("short unicode escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<char32_t>(c - 'A' + 10);
      else return Error("invalid unicode escape");
    }
    pos_ += 4;
    return true;
  }

  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return Error("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Error("control character in string");
      if (c == '\\') {
        if (++pos_ >= s_.size()) return Error("unterminated string");
        char e = s_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            char32_t cp = 0;
            if (!Hex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
              size_t save = pos_;
              pos_ += 2;
              char32_t lo = 0;
              if (!Hex4(lo)) return false;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;  // the second escape stands on its own
                cp = utf8::kReplacement;
              }
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
              // A lone half is no character and has no valid UTF-8 form, so U+FFFD takes its
              // place.
              cp = utf8::kReplacement;
            }
            utf8::Append(out, cp);
            break;
          }
          default:
            // Step back so that the reported offset is that of the bad escape letter.
            --pos_;
            return Error("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      // Invalid bytes become U+FFFD instead of failing the parse. The loop depends on r.size being
      // at least 1 for them too, or it would not advance.
      utf8::Rune r = utf8::Decode(s_, pos_);
      if (r.valid) out.append(s_.substr(pos_, r.size));
      else utf8::Append(out, utf8::kReplacement);
      pos_ += r.size;
    }
  }

  bool ParseArray(Value& out, int depth) {
    if (depth > opts_.maxDepth) return Error("nesting too deep");
    ++pos_;
    out = Value::Array();
    SkipSpace();
    // The empty array is handled here because the loop expects an item; that is also why [1,]
    // fails, with the ']' read as a bad value.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      Value item;
      if (!ParseValue(item, depth)) return false;
      out.Items().push_back(std::move(item));
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Error("expected ',' or ']'");
    }
  }

  bool ParseObject(Value& out, int depth) {
    if (depth > opts_.maxDepth) return Error("nesting too deep");
    ++pos_;
    out = Value::Object();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // Also reached after a comma, so {"a":1,} fails here.
      if (pos_ >= s_.size() || s_[pos_] != '"') return Error("expected a member name");
      std::string key;
      if (!ParseString(key)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Error("expected ':'");
      ++pos_;
      SkipSpace();
      Value v;
      if (!ParseValue(v, depth)) return false;
      // Duplicates are all kept, in input order; the lookups settle which one counts.
      out.Members().emplace_back(std::move(key), std::move(v));
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Error("expected ',' or '}'");
    }
  }

  std::string_view s_;
  ParseOptions opts_;
  size_t pos_ = 0;
  std::string err_;
};

}  // namespace

Result<Value> Parse(std::string_view text, ParseOptions opts) { return Parser(text, opts).Run(); }

// ---- Writer ----

namespace {
// Bytes that can be copied as they are: printable ASCII other than the quote,
// the backslash and the three HTML-sensitive characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();
}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escapeLineSeparators) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest plain run in one go; most text is nothing but.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:  // <, >, & and the other control characters
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (escapeLineSeparators && (r.cp == 0x2028 || r.cp == 0x2029)) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s, bool escapeLineSeparators) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escapeLineSeparators);
  return out;
}

void Writer::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(opts_.indent), ' ');
}

// Puts the separator ahead of a value or key. A value right after its key gets none, since Key has
// already made this call for the pair: in {"a":1,"b":2} the comma comes from Key("b"). At the top
// level nothing is written, so several values there would run together.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (opts_.indent > 0) Newline(stack_.size());
}

Writer& Writer::BeginObject() {
  // Before the push, so that the comma and the indent belong to the enclosing container.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true});
  return *this;
}

Writer& Writer::EndObject() {
  // Read before the pop that destroys it. After the pop the stack size is the parent's depth,
  // which lines the brace up with the line that opened it; an empty object stays {}. The stack
  // must not be empty here.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && opts_.indent > 0) Newline(stack_.size());
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false});
  return *this;
}

Writer& Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && opts_.indent > 0) Newline(stack_.size());
  out_.push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  BeforeValue();
  AppendQuoted(out_, k, opts_.escapeLineSeparators);
  out_ += opts_.indent > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, opts_.escapeLineSeparators);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  // Plain decimals for everyday magnitudes, exponents (without padding zeros)
  // for the very small and very large; always the shortest round-trip digits.
  char buf[64];
  double a = std::fabs(v);
  // Without the test for zero, 0 would count as very small and print with an exponent.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    size_t e = s.find('e');
    // to_chars writes at least two exponent digits: 1e-07 loses the 0 at e + 2 and becomes 1e-7,
    // while 1e+21 has a 2 there and stays.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  out_ += s;
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return Null();
    case Kind::Bool:
      return Bool(v.AsBool());
    case Kind::Number:
      // The literal goes out directly, so this branch has to call BeforeValue itself.
      BeforeValue();
      out_ += v.AsString();
      return *this;
    case Kind::String:
      return String(v.AsString());
    case Kind::Array:
      BeginArray();
      for (const Value& item : v.Items()) Write(item);
      return EndArray();
    case Kind::Object: {
      BeginObject();
      if (opts_.sortKeys) {
        std::vector<const Value::Member*> members;
        for (const auto& m : v.Members()) members.push_back(&m);
        // Sorts pointers, so no subtree is copied, in byte order, where "B" comes before "a".
        // Stability keeps equal keys in their old order, so the last one still wins when read
        // back.
        std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* m : members) Key(m->first).Write(m->second);
      } else {
        for (const auto& m : v.Members()) Key(m.first).Write(m.second);
      }
      return EndObject();
    }
  }
  return *this;
}

// Keys come out in the map's own ascending order, whatever sortKeys says.
Writer& Writer::StringMap(const std::map<std::string, std::string>& m) {
  BeginObject();
  for (const auto& [k, v] : m) Key(k).String(v);
  return EndObject();
}

std::string Write(const Value& v, WriteOptions opts) {
  Writer w(opts);
  w.Write(v);
  return w.Take();
}

}  // namespace base::json
