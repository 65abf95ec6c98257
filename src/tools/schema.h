#pragma once
// Tool definitions and argument reading shared by the tool families.
#include <initializer_list>
#include <string>

#include "base/json.h"
#include "mcp/server.h"

namespace tools {

struct Param {
  const char* name;
  const char* type;  // "string", "number" or "array" (of strings)
  bool required;
  const char* description = nullptr;  // none published when null
};

// A tool whose input schema is an object with these properties; the "required"
// list names the required ones in order and is left out when there are none.
mcp::Tool DefineTool(std::string name, std::string description, std::initializer_list<Param> params);

// A text argument's value; empty when it is missing or not a string.
std::string TextArg(const base::json::Value& args, const char* key);

}  // namespace tools
