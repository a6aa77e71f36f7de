/*
 * Builds hand-offs and converts them, with their steps and targets, to and from JSON. A Handoff is
 * written through the overloads for its parts, so a target takes its one-key form wherever it
 * appears in the list. Each toJson and its fromJson share the same keys and have to change
 * together, or stored records no longer read back.
 */
#include "core/models/Handoff.h"

namespace norl {

namespace {
// Indexed by HandoffTarget::Case, so the order must match the enum: event is 2 and kTargetCases[2]
// is "event". toJson() casts the case to an index and fromJson() casts the index back, so a
// reordering on one side alone would turn stored targets into another kind.
constexpr std::array<std::string_view, 3> kTargetCases{"conversation", "todayItem", "event"};
}  // namespace

std::string HandoffTarget::ref() const {
  switch (which) {
    case Case::conversation:
      return "conversation:" + id;
    case Case::todayItem:
      return "today:" + id;
    case Case::event:
      return "event:" + id;
  }
  // Reached only if which holds a value outside the three cases; the bare id then stands without a
  // prefix.
  return id;
}

// Only createdAt comes from the clock; status, steps and the optional fields keep their defaults,
// so a new hand-off is queued with no start or end.
Handoff::Handoff(std::string id, AgentClient client, std::string instruction,
                 std::vector<HandoffTarget> targets, const Clock& clock)
    : id(std::move(id)),
      client(client),
      instruction(std::move(instruction)),
      targets(std::move(targets)),
      createdAt(clock.now()) {}

void toJson(JsonOut& out, const HandoffStep& v) {
  out.put("text", v.text).put("done", v.done).put("date", v.date);
}

void fromJson(const JsonIn& in, HandoffStep& v) {
  v.text = in.get<std::string>("text");
  v.done = in.get<bool>("done");
  v.date = in.get<Date>("date");
}

void toJson(JsonOut& out, const HandoffTarget& v) {
  out.nested(kTargetCases[static_cast<size_t>(v.which)]).put("_0", v.id);
}

void fromJson(const JsonIn& in, HandoffTarget& v) {
  const auto [name, value] = in.singleCase(kTargetCases);
  // Turns the name back into its position, which is the enum value: "todayItem" is found at 1,
  // Case::todayItem.
  for (size_t i = 0; i < kTargetCases.size(); ++i)
    if (kTargetCases[i] == name) v.which = static_cast<HandoffTarget::Case>(i);
  v.id = value.get<std::string>("_0");
}

void toJson(JsonOut& out, const Handoff& v) {
  out.put("id", v.id)
      .put("client", v.client)
      .put("instruction", v.instruction)
      .put("targets", v.targets)
      .put("status", v.status)
      .put("createdAt", v.createdAt)
      .put("startedAt", v.startedAt)
      .put("endedAt", v.endedAt)
      .put("steps", v.steps)
      .put("resultNote", v.resultNote)
      .put("error", v.error)
      .put("agentId", v.agentId)
      .put("kind", v.handoffKind)
      .put("process", v.process);
}

void fromJson(const JsonIn& in, Handoff& v) {
  v.id = in.get<std::string>("id");
  v.client = in.get<AgentClient>("client");
  v.instruction = in.get<std::string>("instruction");
  v.targets = in.get<std::vector<HandoffTarget>>("targets");
  v.status = in.get<HandoffStatus>("status");
  v.createdAt = in.get<Date>("createdAt");
  v.startedAt = in.opt<Date>("startedAt");
  v.endedAt = in.opt<Date>("endedAt");
  v.steps = in.get<std::vector<HandoffStep>>("steps");
  v.resultNote = in.opt<std::string>("resultNote");
  v.error = in.opt<std::string>("error");
  v.agentId = in.opt<std::string>("agentId");
  v.handoffKind = in.opt<HandoffKind>("kind");
  v.process = in.opt<std::string>("process");
}

}  // namespace norl
