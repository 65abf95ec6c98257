/*
 * Builds the JSON input schema that goes into a tool definition, and reads text arguments back
 * leniently, giving an empty string for a value of the wrong type.
 */
#include "tools/schema.h"

namespace tools {

using Json = base::json::Value;

mcp::Tool DefineTool(std::string name, std::string description, std::initializer_list<Param> params) {
  Json props = Json::Object();
  Json required = Json::Array();
  // For example, {"a", "string", true} and {"b", "array", false} give the properties a and b, b
  // with string items, and a required list that holds just a.
  for (const Param& p : params) {
    Json prop = Json::Object();
    prop.Add("type", Json::String(p.type));
    if (std::string_view(p.type) == "array") {
      Json items = Json::Object();
      items.Add("type", Json::String("string"));
      prop.Add("items", std::move(items));
    }
    if (p.description) prop.Add("description", Json::String(p.description));
    props.Add(p.name, std::move(prop));
    if (p.required) required.Items().push_back(Json::String(p.name));
  }
  Json schema = Json::Object();
  schema.Add("type", Json::String("object"));
  schema.Add("properties", std::move(props));
  if (!required.Items().empty()) schema.Add("required", std::move(required));
  return mcp::Tool{std::move(name), std::move(description), std::move(schema), std::nullopt};
}

std::string TextArg(const Json& args, const char* key) {
  const Json* v = args.IsObject() ? args.Find(key) : nullptr;
  return v && v->IsString() ? v->AsString() : "";
}

}  // namespace tools
