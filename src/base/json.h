#pragma once
// The program's one JSON reader and writer.
//
// Writing follows one set of rules everywhere: compact output (or two-space
// indentation where a file asks for it), "<", ">" and "&" as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped when asked, invalid UTF-8 written as \ufffd, records
// in the order their fields are declared and free-form maps in ascending key order.
//
// Reading keeps what a strict caller needs: object members in document order
// (duplicates included) and numbers as their literal text, so a caller can refuse
// 1.5 or 1e3 where it wants an integer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null
  static Value Bool(bool b);
  static Value Number(std::string literal);  // the caller vouches for the syntax
  static Value Int(int64_t v);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }

  bool AsBool() const { return bool_; }
  // The string's text, or a number's literal.
  const std::string& AsString() const { return text_; }
  // A number written as a plain integer that fits; nothing for 1.5, 1e3 or 2^63.
  std::optional<int64_t> AsInt64() const;
  std::optional<double> AsDouble() const;
  const std::vector<Value>& Items() const { return items_; }
  std::vector<Value>& Items() { return items_; }
  const std::vector<Member>& Members() const { return members_; }
  std::vector<Member>& Members() { return members_; }

  // The last member of that name (later duplicates win), or null.
  const Value* Find(std::string_view key) const;
  // The same with the name compared ignoring ASCII case, as lenient record
  // decoders match it; a JSON null member counts as absent.
  const Value* FindFold(std::string_view key) const;
  // Appends a member (objects only).
  Value& Add(std::string key, Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct ParseOptions {
  // Nesting deeper than this is refused rather than risking the stack.
  int maxDepth = 1000;
  // Read only the first value and ignore whatever follows it (a stream
  // decoder's view of a request body).
  bool firstValueOnly = false;
};

// Lenient record decoding: the member is found with FindFold; absent (or null)
// leaves `out` as it was and succeeds, a member of another type fails.
bool DecodeString(const Value& obj, std::string_view key, std::string& out);
bool DecodeStrings(const Value& obj, std::string_view key, std::vector<std::string>& out);
bool DecodeBool(const Value& obj, std::string_view key, bool& out);

// Parses one JSON text (surrounding white space allowed). Invalid UTF-8 inside
// strings and lone surrogate escapes become U+FFFD; everything else must be
// valid RFC 8259. Errors name the byte offset.
Result<Value> Parse(std::string_view text, ParseOptions opts = {});

struct WriteOptions {
  int indent = 0;                      // spaces per level; 0 writes compact JSON
  bool escapeLineSeparators = false;   // U+2028 and U+2029 as \u2028 \u2029
  bool sortKeys = false;               // write every object's members in ascending key order
};

// Appends s as a quoted JSON string under the rules above.
void AppendQuoted(std::string& out, std::string_view s, bool escapeLineSeparators = false);
std::string Quote(std::string_view s, bool escapeLineSeparators = false);

// Builds JSON text incrementally; commas, colons and indentation are its job.
class Writer {
 public:
  explicit Writer(WriteOptions opts = {}) : opts_(opts) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool b);
  Writer& Null();
  // Writes a parsed or built value (honouring sortKeys).
  Writer& Write(const Value& v);
  // Writes a free-form map; std::map already iterates in ascending key order.
  Writer& StringMap(const std::map<std::string, std::string>& m);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline(size_t depth);

  struct Level {
    bool object;
    bool empty = true;
  };
  WriteOptions opts_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Whole-value shortcut.
std::string Write(const Value& v, WriteOptions opts = {});

}  // namespace base::json
