#pragma once
// Path rules that need no configuration: which arguments name paths, which files
// are sensitive, physical paths and containment.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dirhandle.h"
#include <vector>

#include "base/json.h"

namespace guard {

// The path arguments of a tool call: the single keys "path", "file_path",
// "directory", "target", "source", "destination", "outputPath", "sourcePdfPath"
// (non-empty texts, in that order), then the non-empty texts of the list "paths".
std::vector<std::string> ExtractPaths(const base::json::Value* arguments);

// The first sensitive-file rule that matches anywhere in the path (.ssh, .aws,
// .gnupg, .kube, shell histories, key files, .env files, Keychains, then .env
// backups, other shell and REPL histories and other programs' credential
// files). start_search asks the same rules for every entry it walks.
std::optional<std::string_view> IsSensitiveFile(std::string_view path);

// The path with every link resolved; for a path that does not exist yet, its
// nearest existing ancestor resolved, followed by the missing elements. Empty
// when it cannot be found (for example a dangling link). With `chain`, the
// identities of the existing part's folders, as platform::EvalSymlinks tells
// them (empty where the system does not).
std::string resolvePhysical(const std::string& path, std::vector<platform::FileId>* chain = nullptr);

// Does target lie at or below base, element by element?
bool pathWithin(std::string_view base, std::string_view target);

}  // namespace guard
