#pragma once
// The lexical clean-up both path syntaxes share, for the part of a path after
// its volume: empty and "." elements dropped, ".." taken back against the
// element before it, and above a rooted start dropped (kept when relative).
#include <string_view>
#include <vector>

namespace platform {

template <class IsSeparator>
std::vector<std::string_view> CleanElements(std::string_view path, bool rooted, IsSeparator isSeparator) {
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < path.size();) {
    size_t j = i;
    while (j < path.size() && !isSeparator(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  return parts;
}

}  // namespace platform
