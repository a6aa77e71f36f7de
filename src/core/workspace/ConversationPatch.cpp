/*
 * Turns a patch into a short phrase, tests it for the plain mark-as-read case, and carries it to
 * and from JSON. The phrase is built from the fields that are set, in a fixed order, and does not
 * depend on the conversation being changed.
 */
#include "core/workspace/ConversationPatch.h"

namespace norl {

namespace {
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}
}  // namespace

std::string ConversationPatch::verb() const {
  std::vector<std::string> parts;
  if (state) {
    switch (*state) {
      case ConversationState::needsYou:
        parts.emplace_back("moved to Your turn");
        break;
      case ConversationState::waiting:
        parts.emplace_back("moved to Their turn");
        break;
      case ConversationState::fyi:
        parts.emplace_back("set aside");
        break;
      case ConversationState::done:
        parts.emplace_back("marked done");
        break;
    }
  }
  // The value inside the optional picks the wording, so false is worded as a change too, while an
  // absent field adds nothing.
  if (archived) parts.emplace_back(*archived ? "archived" : "moved back to the inbox");
  // A patch holding only trashed = false adds no part here and ends up as "updated".
  if (trashed && *trashed) parts.emplace_back("moved to trash");
  if (snoozedUntil)
    parts.emplace_back(isDistantPast(*snoozedUntil) ? "brought back" : "put off until later");
  if (read) parts.emplace_back(*read ? "marked read" : "marked unread");
  if (!addLabels.empty()) parts.push_back("labeled " + joined(addLabels, ", "));
  if (!removeLabels.empty()) parts.push_back("removed " + joined(removeLabels, ", "));
  if (parts.empty()) return "updated";
  // Labels are joined by commas first, so archiving and adding A and B reads "archived and labeled
  // A, B".
  return joined(parts, " and ");
}

bool ConversationPatch::isReadOnly() const {
  // Comparing whole patches means a field added to the struct counts here without further code.
  // Read together with archived = false is already not read-only.
  ConversationPatch readOnly;
  readOnly.read = true;
  return *this == readOnly;
}

void toJson(JsonOut& out, const ConversationPatch& p) {
  out.put("state", p.state)
      .put("reason", p.reason)
      .put("actionLabel", p.actionLabel)
      .put("read", p.read)
      .put("archived", p.archived)
      .put("trashed", p.trashed)
      .put("snoozedUntil", p.snoozedUntil)
      .put("addLabels", p.addLabels)
      .put("removeLabels", p.removeLabels)
      .put("kindLabel", p.kindLabel);
}

// Assigns every field, so nothing p held before survives. The keys must stay the same as those
// toJson writes.
void fromJson(const JsonIn& in, ConversationPatch& p) {
  p.state = in.opt<ConversationState>("state");
  p.reason = in.opt<std::string>("reason");
  p.actionLabel = in.opt<std::string>("actionLabel");
  p.read = in.opt<bool>("read");
  p.archived = in.opt<bool>("archived");
  p.trashed = in.opt<bool>("trashed");
  p.snoozedUntil = in.opt<Date>("snoozedUntil");
  p.addLabels = in.get<std::vector<std::string>>("addLabels");
  p.removeLabels = in.get<std::vector<std::string>>("removeLabels");
  p.kindLabel = in.opt<std::string>("kindLabel");
}

}  // namespace norl
