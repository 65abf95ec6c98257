#pragma once
// The walk of a rooted directory, shared by its realisations: depth first
// without recursion, each directory's entries in name order. The lists still
// to visit, all levels together, never hold more entries than may still be
// handed out, so memory stays bounded by the limit however deep and wide the
// tree is.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/rootdir.h"

namespace platform::rootwalk {

struct State {
  const std::function<WalkStep(const std::string& path, const FileInfo& info)>& visit;
  const std::function<void(const std::string& path, const base::Error& err)>& onError;
  const WalkLimits& limits;
  size_t handed = 0;  // entries given to the visitor so far
};

// Walks below `top` (already visited), paths joined with `sep`. list(dir, state,
// stop) gives a directory's first entries in name order, as many as may still
// be handed out, or nothing for one that is skipped (reported by list) or when
// the walk is to end (list sets stop).
template <class List>
void Below(const std::string& top, char sep, State& w, List list) {
  struct Frame {
    std::string dir;
    std::vector<FileInfo> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  bool stop = false;
  auto push = [&](const std::string& dir) {
    if (w.handed >= w.limits.maxEntries) {
      stop = true;
      return;
    }
    std::optional<std::vector<FileInfo>> entries = list(dir, w, stop);
    if (!entries) return;
    stack.push_back(Frame{dir, std::move(*entries), 0});
    // Only the next (limit - handed) entries in walk order can still be
    // visited: the newest level's come first, then its parent's, and so on.
    size_t left = w.limits.maxEntries - w.handed;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      const size_t remaining = it->entries.size() - it->next;
      const size_t keep = std::min(remaining, left);
      if (keep < remaining) {
        it->entries.resize(it->next + keep);
        it->entries.shrink_to_fit();
      }
      left -= keep;
    }
  };
  push(top);
  while (!stop && !stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const FileInfo e = f.entries[f.next++];
    std::string path = f.dir == "." ? e.name : f.dir + sep + e.name;
    if (w.handed >= w.limits.maxEntries) break;
    ++w.handed;
    WalkStep step = w.visit(path, e);
    if (step == WalkStep::kStop) break;
    if (step == WalkStep::kSkipDir || e.type != FileType::kDirectory) continue;
    push(path);  // may move the frames: f is not used after this
  }
}

// A whole walk: `top` (the entry at `start`, already described) is visited
// first, then, when it is a directory the visitor did not skip, what is below.
template <class List>
void From(const std::string& start, const FileInfo& top, char sep,
          const std::function<WalkStep(const std::string& path, const FileInfo& info)>& visit,
          const std::function<void(const std::string& path, const base::Error& err)>& onError,
          const WalkLimits& limits, List list) {
  if (limits.maxEntries == 0) return;
  State state{visit, onError, limits, 1};
  if (visit(start, top) != WalkStep::kContinue || top.type != FileType::kDirectory) return;
  Below(start, sep, state, list);
}

}  // namespace platform::rootwalk
