#pragma once
// The control panel's page template: HTML with "{{.Name}}" placeholders, each
// escaped for where it stands (element text, a quoted attribute value, a
// script's string or code), so a value can never change the page's structure.
// A placeholder somewhere it cannot be escaped safely (a tag or attribute
// name, an unquoted attribute, a comment, a style element, a script template
// string or comment) fails the parse.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace desktop {

class PageTemplate {
 public:
  static base::Result<PageTemplate> Parse(std::string_view text);
  // Fails when a placeholder has no value.
  base::Result<std::string> Render(const std::map<std::string, std::string>& data) const;

  enum class Context { kText, kAttribute, kScriptString, kScriptCode };

 private:
  struct Piece {
    std::string literal;  // text before the placeholder
    std::string name;     // empty for the last piece
    Context context = Context::kText;
  };
  std::vector<Piece> pieces_;
};

}  // namespace desktop
