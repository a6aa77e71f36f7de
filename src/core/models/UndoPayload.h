#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/models/ConversationRevert.h"
#include "core/models/Draft.h"
#include "core/models/Event.h"
#include "core/models/SenderRule.h"
#include "core/models/TodayItem.h"
#include "core/util/Json.h"

namespace norl {

// How to reverse the one change an Activity entry records. Stored only inside its entry, as a
// one-key object: {"deleteDraft":{"id":"d1"}}, {"restoreDraft":{"_0":{...draft...}}}, ...
class UndoPayload {
 public:
  // Put back the earlier values of conversations, field by field.
  struct Conversations {
    std::vector<ConversationRevert> reverts;  // "_0"
  };
  // As Conversations, then put the sender's previous rule back, or forget the rule under email.
  struct ConversationsAndSender {
    std::vector<ConversationRevert> reverts;  // "_0"
    std::string email;
    std::optional<SenderRule> previous;
  };
  struct DeleteDraft {
    std::string id;
  };
  struct RestoreDraft {
    Draft draft;  // "_0"
  };
  // Only while the item still waits to leave.
  struct CancelOutbox {
    std::string id;
  };
  struct DeleteTodayItem {
    std::string id;
  };
  struct RestoreTodayItem {
    TodayItem item;  // "_0"
  };
  struct DeleteChips {
    std::vector<std::string> ids;
  };
  struct DeleteEvent {
    std::string id;
  };
  struct RestoreEvent {
    Event event;  // "_0"
    // The fields as the change left them (absent in entries written before it was kept): what
    // differs from event's is what the change wrote, and only that is put back.
    std::optional<EventFields> after;
  };

  enum class Case {
    conversations,
    conversationsAndSender,
    deleteDraft,
    restoreDraft,
    cancelOutbox,
    deleteTodayItem,
    restoreTodayItem,
    deleteChips,
    deleteEvent,
    restoreEvent,
  };
  // The stored case keys, in the order of Case.
  static constexpr std::array<std::string_view, 10> kCaseNames{
      "conversations",   "conversationsAndSender", "deleteDraft", "restoreDraft", "cancelOutbox",
      "deleteTodayItem", "restoreTodayItem",       "deleteChips", "deleteEvent",  "restoreEvent"};

  using Value =
      std::variant<Conversations, ConversationsAndSender, DeleteDraft, RestoreDraft, CancelOutbox,
                   DeleteTodayItem, RestoreTodayItem, DeleteChips, DeleteEvent, RestoreEvent>;

  UndoPayload() = default;  // an empty list of reverts
  // From any one case's values.
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, UndoPayload> && std::is_constructible_v<Value, T&&>)
      UndoPayload(T&& c)
      : value_(std::forward<T>(c)) {}  // NOLINT: a case converts implicitly

  [[nodiscard]] static UndoPayload conversations(std::vector<ConversationRevert> reverts) {
    return Conversations{std::move(reverts)};
  }
  [[nodiscard]] static UndoPayload conversationsAndSender(std::vector<ConversationRevert> reverts,
                                                          std::string email,
                                                          std::optional<SenderRule> previous) {
    return ConversationsAndSender{std::move(reverts), std::move(email), std::move(previous)};
  }
  [[nodiscard]] static UndoPayload deleteDraft(std::string id) {
    return DeleteDraft{std::move(id)};
  }
  [[nodiscard]] static UndoPayload restoreDraft(Draft draft) {
    return RestoreDraft{std::move(draft)};
  }
  [[nodiscard]] static UndoPayload cancelOutbox(std::string id) {
    return CancelOutbox{std::move(id)};
  }
  [[nodiscard]] static UndoPayload deleteTodayItem(std::string id) {
    return DeleteTodayItem{std::move(id)};
  }
  [[nodiscard]] static UndoPayload restoreTodayItem(TodayItem item) {
    return RestoreTodayItem{std::move(item)};
  }
  [[nodiscard]] static UndoPayload deleteChips(std::vector<std::string> ids) {
    return DeleteChips{std::move(ids)};
  }
  [[nodiscard]] static UndoPayload deleteEvent(std::string id) {
    return DeleteEvent{std::move(id)};
  }
  [[nodiscard]] static UndoPayload restoreEvent(Event event,
                                                std::optional<EventFields> after = std::nullopt) {
    return RestoreEvent{std::move(event), std::move(after)};
  }

  [[nodiscard]] Case which() const { return static_cast<Case>(value_.index()); }
  [[nodiscard]] const Value& value() const { return value_; }
  // The case's values when the payload is that case, else null.
  template <class T>
  [[nodiscard]] const T* as() const {
    return std::get_if<T>(&value_);
  }

 private:
  Value value_;
};

void toJson(JsonOut& out, const UndoPayload& p);
void fromJson(const JsonIn& in, UndoPayload& p);

}  // namespace norl
