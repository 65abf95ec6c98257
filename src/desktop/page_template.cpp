/*
 * Cuts the page into pieces once, then fills in the values each time it is served. Parse scans the
 * text with a state machine that follows tags, attribute values, comments and scripts; at each
 * placeholder it ends a piece and records the context the value will stand in. Render joins the
 * pieces and escapes each value for its recorded context. A placeholder in a place with no
 * matching escape fails the parse, so the mistake shows when the panel is built and not when the
 * page is requested.
 */
#include "desktop/page_template.h"

#include <cctype>
#include <cstdio>

#include "base/json.h"
#include "base/strings.h"
#include "net/http.h"

namespace desktop {

namespace {

// Where the scanner stands in the page.
enum class State {
  kText,
  kComment,
  kTag,          // inside <...>, outside any attribute value
  kUnquoted,     // an unquoted attribute value
  kAttrDouble,
  kAttrSingle,
  kScript,       // script element body, code
  kScriptDouble,
  kScriptSingle,
  // Unlike the two quoted string states, this one accepts no placeholder.
  kScriptTemplate,
  kScriptLineComment,
  kScriptBlockComment,
  kStyle,
};

// pos must not exceed s.size(): the subtraction is unsigned and would wrap, letting the length
// test pass.
bool StartsWithFold(std::string_view s, std::size_t pos, std::string_view word) {
  return s.size() - pos >= word.size() && base::EqualFoldASCII(s.substr(pos, word.size()), word);
}

// The tag name at s[pos] ("<script ...") ends there: a blank, '>' or '/'.
bool TagNamed(std::string_view s, std::size_t pos, std::string_view name) {
  // The character after the name is checked so that "<scripting>" is not taken for a script
  // element. A name that ends exactly at the end of the page does not match.
  if (!StartsWithFold(s, pos, name)) return false;
  std::size_t after = pos + name.size();
  return after < s.size() && (s[after] == ' ' || s[after] == '>' || s[after] == '/' || s[after] == '\t' ||
                              s[after] == '\n' || s[after] == '\r');
}

std::string EscapeScriptString(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\u0022"; continue;
      case '\'': out += "\\u0027"; continue;
      case '`': out += "\\u0060"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      case '/': out += "\\/"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c == 0xE2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(v[i + 2]) == 0xA8 || static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
      // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029, line terminators that older
      // JavaScript engines reject inside a string. Skipping two bytes here plus the loop's own
      // step passes all three.
      out += static_cast<unsigned char>(v[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

base::Result<PageTemplate> PageTemplate::Parse(std::string_view s) {
  PageTemplate t;
  State st = State::kText;
  bool tagIsScript = false, tagIsStyle = false;
  std::string literal;
  std::size_t i = 0;
  while (i < s.size()) {
    // Tested before the state is looked at, so "{{" opens a placeholder everywhere, even in a
    // comment or in script code, and must be well formed there.
    if (s.compare(i, 2, "{{") == 0) {
      auto end = s.find("}}", i);
      if (end == std::string_view::npos) return base::Fail("page template: unterminated placeholder");
      std::string_view action = s.substr(i + 2, end - i - 2);
      // The dot must follow the braces directly and a name must follow the dot: {{.Nonce}} is
      // accepted, {{ .Nonce }} and {{.}} are not.
      if (action.size() < 2 || action[0] != '.') return base::Fail("page template: bad placeholder {{" + std::string(action) + "}}");
      for (char c : action.substr(1)) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
          return base::Fail("page template: bad placeholder {{" + std::string(action) + "}}");
        }
      }
      Context ctx;
      switch (st) {
        case State::kText:
          // Right after "<" the value would name a tag.
          if (!literal.empty() && literal.back() == '<') {
            // The state alone does not show this case: only a letter, '/' or '!' after '<' opens a
            // tag, so "<{{" is still kText.
            return base::Fail("page template: {{" + std::string(action) + "}} stands where it cannot be escaped");
          }
          ctx = Context::kText;
          break;
        case State::kAttrDouble:
        case State::kAttrSingle: ctx = Context::kAttribute; break;
        case State::kScript: ctx = Context::kScriptCode; break;
        case State::kScriptDouble:
        case State::kScriptSingle: ctx = Context::kScriptString; break;
        default:
          // Reached inside a tag but outside a quoted value, in unquoted values, HTML and script
          // comments, template strings and styles.
          return base::Fail("page template: {{" + std::string(action) + "}} stands where it cannot be escaped");
      }
      // The scan goes on in the same state after the placeholder, which is right only because an
      // escaped value cannot close the string or attribute around it. The clear() that follows is
      // needed, as a moved-from string has unspecified content.
      t.pieces_.push_back(Piece{std::move(literal), std::string(action.substr(1)), ctx});
      literal.clear();
      i = end + 2;
      continue;
    }
    char c = s[i];
    literal += c;
    switch (st) {
      case State::kText:
        if (c == '<') {
          if (s.compare(i, 4, "<!--") == 0) {
            st = State::kComment;
          } else if (i + 1 < s.size() && (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/' ||
                                          s[i + 1] == '!')) {
            tagIsScript = TagNamed(s, i + 1, "script");
            tagIsStyle = TagNamed(s, i + 1, "style");
            st = State::kTag;
          }
        }
        break;
      case State::kComment:
        // Placeholders are refused inside comments, so literal still holds the comment from its
        // start. "<!-->" therefore closes at once.
        if (c == '>' && literal.size() >= 3 && literal.ends_with("-->")) st = State::kText;
        break;
      case State::kTag:
        if (c == '>') {
          st = tagIsScript ? State::kScript : tagIsStyle ? State::kStyle : State::kText;
        } else if (c == '"') {
          st = State::kAttrDouble;
        } else if (c == '\'') {
          st = State::kAttrSingle;
        } else if (c == '=' && i + 1 < s.size() && s[i + 1] != '"' && s[i + 1] != '\'' && s[i + 1] != ' ') {
          // With a blank after '=' the state stays kTag, so a quote after the blank still opens a
          // quoted value.
          st = State::kUnquoted;
        }
        break;
      case State::kUnquoted:
        if (c == '>') {
          st = tagIsScript ? State::kScript : tagIsStyle ? State::kStyle : State::kText;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
          st = State::kTag;
        }
        break;
      case State::kAttrDouble:
        if (c == '"') st = State::kTag;
        break;
      case State::kAttrSingle:
        if (c == '\'') st = State::kTag;
        break;
      case State::kStyle:
      case State::kScript:
      case State::kScriptDouble:
      case State::kScriptSingle:
      case State::kScriptTemplate:
      case State::kScriptLineComment:
      case State::kScriptBlockComment:
        // The element ends at its end tag whatever the script's own state.
        if (c == '<' && s.compare(i, 2, "</") == 0 &&
            TagNamed(s, i + 2, st == State::kStyle ? "style" : "script")) {
          // Cleared so that the '>' of this end tag leads back to kText and not into another
          // script or style body.
          tagIsScript = tagIsStyle = false;
          st = State::kTag;
          break;
        }
        if (st == State::kStyle) break;
        if (st == State::kScript) {
          if (c == '"') st = State::kScriptDouble;
          else if (c == '\'') st = State::kScriptSingle;
          else if (c == '`') st = State::kScriptTemplate;
          else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') st = State::kScriptLineComment;
          else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') st = State::kScriptBlockComment;
        } else if (st == State::kScriptDouble || st == State::kScriptSingle || st == State::kScriptTemplate) {
          char quote = st == State::kScriptDouble ? '"' : st == State::kScriptSingle ? '\'' : '`';
          if (c == '\\' && i + 1 < s.size()) {
            // Takes the escaped character along, so the quote in \" does not end the string.
            literal += s[++i];
          } else if (c == quote) {
            st = State::kScript;
          }
        } else if (st == State::kScriptLineComment) {
          if (c == '\n') st = State::kScript;
        } else if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          // Takes the '/' along with the '*'. Read as code on its own, it could open a new comment
          // together with a '/' or '*' after it.
          literal += s[++i];
          st = State::kScript;
        }
        break;
    }
    ++i;
  }
  // The text after the last placeholder becomes a piece with an empty name, which tells Render
  // that no value follows.
  t.pieces_.push_back(Piece{std::move(literal), "", Context::kText});
  return t;
}

base::Result<std::string> PageTemplate::Render(const std::map<std::string, std::string>& data) const {
  std::string out;
  for (const Piece& p : pieces_) {
    out += p.literal;
    if (p.name.empty()) continue;
    auto it = data.find(p.name);
    // One missing value fails the whole render, so a page with a gap is never returned. Entries in
    // data that no placeholder names are ignored.
    if (it == data.end()) return base::Fail("page template: no value for " + p.name);
    switch (p.context) {
      case Context::kText:
      case Context::kAttribute: out += net::HTMLEscape(it->second); break;
      case Context::kScriptString: out += EscapeScriptString(it->second); break;
      // Quote brings its own quotation marks, so the page writes the placeholder bare, as in:
      // const v = {{.Version}}; In the string context above, the page supplies the quotes itself.
      case Context::kScriptCode: out += base::json::Quote(it->second, true); break;
    }
  }
  return out;
}

}  // namespace desktop
