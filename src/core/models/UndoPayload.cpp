/*
 * Moves an undo payload to and from JSON as one object named after its case, with that case's data
 * inside. Writing picks the name from which() and the body from the type the variant holds;
 * reading finds the case by its name and rebuilds the payload through the matching factory. Both
 * directions must agree on the keys of each case, where "_0" holds a case's main value.
 */
#include "core/models/UndoPayload.h"

#include <type_traits>

namespace norl {

void toJson(JsonOut& out, const UndoPayload& p) {
  // The case's number is the index into kCaseNames, so the names must stand in the order of the
  // Case values; the reader relies on the same order.
  JsonOut inner = out.nested(UndoPayload::kCaseNames[static_cast<size_t>(p.which())]);
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        // Only the branch for the held type is compiled, which lets each one use members the other
        // types lack.
        if constexpr (std::is_same_v<C, UndoPayload::Conversations>) {
          inner.put("_0", c.reverts);
        } else if constexpr (std::is_same_v<C, UndoPayload::ConversationsAndSender>) {
          inner.put("_0", c.reverts).put("email", c.email).put("previous", c.previous);
        } else if constexpr (std::is_same_v<C, UndoPayload::RestoreDraft>) {
          inner.put("_0", c.draft);
        } else if constexpr (std::is_same_v<C, UndoPayload::RestoreTodayItem>) {
          inner.put("_0", c.item);
        } else if constexpr (std::is_same_v<C, UndoPayload::RestoreEvent>) {
          inner.put("_0", c.event).put("after", c.after);
        } else if constexpr (std::is_same_v<C, UndoPayload::DeleteChips>) {
          inner.put("ids", c.ids);
        } else {
          // A new case type without a branch of its own lands here: it fails to build if it has no
          // id, and otherwise has nothing but its id stored.
          inner.put("id",
                    c.id);  // the deleteDraft, cancelOutbox, deleteTodayItem, deleteEvent cases
        }
      },
      p.value());
}

void fromJson(const JsonIn& in, UndoPayload& p) {
  const auto [name, v] = in.singleCase(UndoPayload::kCaseNames);
  using C = UndoPayload::Case;
  C which = C::conversations;
  // Turns the name back into its case: the index of the matching entry, cast to Case, undoes the
  // lookup made when writing.
  for (size_t i = 0; i < UndoPayload::kCaseNames.size(); ++i)
    if (UndoPayload::kCaseNames[i] == name) which = static_cast<C>(i);

  switch (which) {
    case C::conversations:
      p = UndoPayload::conversations(v.get<std::vector<ConversationRevert>>("_0"));
      return;
    case C::conversationsAndSender:
      // The previous rule is optional, so a payload without one keeps that absence when read back.
      p = UndoPayload::conversationsAndSender(v.get<std::vector<ConversationRevert>>("_0"),
                                              v.get<std::string>("email"),
                                              v.opt<SenderRule>("previous"));
      return;
    case C::deleteDraft:
      p = UndoPayload::deleteDraft(v.get<std::string>("id"));
      return;
    case C::restoreDraft:
      p = UndoPayload::restoreDraft(v.get<Draft>("_0"));
      return;
    case C::cancelOutbox:
      p = UndoPayload::cancelOutbox(v.get<std::string>("id"));
      return;
    case C::deleteTodayItem:
      p = UndoPayload::deleteTodayItem(v.get<std::string>("id"));
      return;
    case C::restoreTodayItem:
      p = UndoPayload::restoreTodayItem(v.get<TodayItem>("_0"));
      return;
    case C::deleteChips:
      p = UndoPayload::deleteChips(v.get<std::vector<std::string>>("ids"));
      return;
    case C::deleteEvent:
      p = UndoPayload::deleteEvent(v.get<std::string>("id"));
      return;
    case C::restoreEvent:
      // As with the sender's rule, the fields under "after" may be absent, while the event itself
      // is read as a required value.
      p = UndoPayload::restoreEvent(v.get<Event>("_0"), v.opt<EventFields>("after"));
      return;
  }
}

}  // namespace norl
