/*
 * Holds the parts tools share: recording an agent's reads, describing a tool for a tools/list
 * reply, and building and checking input schemas. A read goes to the recorder when the context has
 * one and otherwise straight to the store; flushing and listing unsaved reads follow the same
 * split. The schema builders produce plain JSON objects, and check later walks that same JSON to
 * test the kinds of a call's arguments.
 */
#include "agents/tools/NorlTool.h"

#include "agents/tools/ReadRecorder.h"
#include "core/models/ActivityEntry.h"
#include "core/store/NorlStore.h"
#include "core/util/Id.h"
#include "core/util/Log.h"

namespace norl {

void ToolContext::recordRead(const std::string& summary, std::optional<std::string> target) const {
  if (!store) return;
  // Dated here, so an entry saved later by the recorder keeps the time of the read.
  ActivityEntry entry(newId(), clock->now(), agent.actor(), ActivityKind::read, summary,
                      std::move(target));
  if (reads) {
    reads->record(std::move(entry));
    return;
  }
  // The tool's answer does not depend on this entry, so a save that throws is logged and the call
  // goes on.
  try {
    store->save(entry);
  } catch (const std::exception& e) {
    Log::server.error("Could not record a read for %{public}s: %{public}s", agent.name, e.what());
  }
}

void ToolContext::flushReads() const {
  // Without a recorder there is nothing to wait for: recordRead has already tried the save itself.
  if (reads) reads->flush();
}

std::vector<ActivityEntry> ToolContext::unsavedReads() const {
  return reads ? reads->unsaved() : std::vector<ActivityEntry>{};
}

// The level is not part of the entry, and the title is given twice: at the top and among the
// annotations.
JSONValue NorlTool::definition() const {
  return JSONValue::object({
      {"name", name},
      {"title", title},
      {"description", description},
      {"inputSchema", schema},
      {"annotations", JSONValue::object({{"title", title},
                                         {"readOnlyHint", annotations.readOnly},
                                         {"destructiveHint", annotations.destructive},
                                         {"idempotentHint", annotations.idempotent},
                                         {"openWorldHint", annotations.openWorld}})},
  });
}

JSONValue ToolSchema::object(const Properties& properties,
                             const std::vector<std::string>& required) {
  JSONValue props = JSONValue::object();
  for (const auto& [name, schema] : properties) props.set(name, schema);
  JSONValue out = JSONValue::object({{"type", "object"}, {"properties", std::move(props)}});
  if (!required.empty()) {
    JSONValue names = JSONValue::array();
    for (const auto& r : required) names.push(r);
    out.set("required", std::move(names));
  }
  return out;
}

JSONValue ToolSchema::string(std::string_view description) {
  return JSONValue::object({{"type", "string"}, {"description", description}});
}

JSONValue ToolSchema::boolean(std::string_view description) {
  return JSONValue::object({{"type", "boolean"}, {"description", description}});
}

JSONValue ToolSchema::date(std::string_view description) {
  return JSONValue::object(
      {{"type", "string"}, {"format", "date-time"}, {"description", description}});
}

JSONValue ToolSchema::integer(std::string_view description, std::optional<int64_t> minimum,
                              std::optional<int64_t> maximum) {
  JSONValue out = JSONValue::object({{"type", "integer"}, {"description", description}});
  // Each bound is written only if given, so a schema may have one, both or neither.
  if (minimum) out.set("minimum", *minimum);
  if (maximum) out.set("maximum", *maximum);
  return out;
}

JSONValue ToolSchema::strList(std::string_view description) {
  return JSONValue::object({{"type", "array"},
                            {"items", JSONValue::object({{"type", "string"}})},
                            {"description", description}});
}

JSONValue ToolSchema::oneOf(const std::vector<std::string>& values, std::string_view description) {
  JSONValue e = JSONValue::array();
  for (const auto& v : values) e.push(v);
  return JSONValue::object(
      {{"type", "string"}, {"enum", std::move(e)}, {"description", description}});
}

const JSONValue& ToolSchema::limitProp() {
  // Built on the first call and shared by reference afterwards; each schema that uses it takes its
  // own copy.
  static const JSONValue limit = integer("At most this many items, 50 at most. Default 20.", 1, 50);
  return limit;
}

// Works by calling accessors for their throw and dropping the result. It looks at the type alone:
// required names, enum values, minimum and maximum are not tested here.
void ToolSchema::check(const JSONValue& schema, const ToolArgs& args) {
  const JSONValue* properties = schema.find("properties");
  if (!properties || !properties->objectValue()) return;
  for (const auto& [key, property] : *properties->objectValue()) {
    // An argument that was not sent is passed over, even a required one; noticing that is left to
    // the tool.
    if (!args.raw.contains(key)) continue;
    const JSONValue* type = property.find("type");
    const auto name = type ? type->stringValue() : std::nullopt;
    if (!name) continue;
    if (*name == "integer") {
      (void)args.optInt(key);
    } else if (*name == "boolean") {
      (void)args.optBool(key);
    } else if (*name == "string") {
      // Dates too: each tool words a date it cannot read in its own way.
      (void)args.optString(key);
    } else if (*name == "array") {
      const JSONValue* items = property.find("items");
      const JSONValue* itemType = items ? items->find("type") : nullptr;
      // Lists of anything but strings are passed over, such as the chips of annotate, whose items
      // are objects.
      if (itemType && itemType->stringValue() == "string") (void)args.stringArray(key);
    }
  }
}

}  // namespace norl
