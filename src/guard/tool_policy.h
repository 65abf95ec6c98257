#pragma once
// Which tools exist in which group, what they publish, and the rules that
// recognise destructive shell commands.
#include <optional>
#include <string_view>

namespace guard {

struct ToolAnnotations {
  bool ReadOnlyHint = false;
  bool DestructiveHint = false;
  bool OpenWorldHint = false;
};

bool IsFileTool(std::string_view name);
bool IsTerminalTool(std::string_view name);
bool IsSessionTool(std::string_view name);
bool IsHighRiskTool(std::string_view name);
bool IsAlwaysAvailableTool(std::string_view name);

// The argument that names a file tool's path ("paths" for the list form).
std::optional<std::string_view> PathArgument(std::string_view tool);
std::optional<ToolAnnotations> AnnotationsFor(std::string_view tool);
// The description that replaces a tool's own in the tool list, if any.
std::optional<std::string_view> DescriptionFor(std::string_view tool);

// The first rule that matches: the command-substitution rule on the command as
// given, then the destructive-command rules on the trimmed command and, when
// none matches, on its normalised form (quotes removed; rm and chmod options
// split, made short, "--" dropped). The result is the matching rule's pattern
// text.
std::optional<std::string_view> IsCommandDangerous(std::string_view command);

}  // namespace guard
