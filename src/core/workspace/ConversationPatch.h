#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/models/Conversation.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// A requested change to conversations, as the interface, the agent tools and the sender rules
// make it. An absent field leaves that part of the conversation alone; an empty text for reason,
// actionLabel or kindLabel clears the field.
struct ConversationPatch {
  std::optional<ConversationState> state;
  std::optional<std::string> reason;
  std::optional<std::string> actionLabel;
  std::optional<bool> read;
  std::optional<bool> archived;
  std::optional<bool> trashed;
  // distantPast() clears the snooze; any other date snoozes until then.
  std::optional<Date> snoozedUntil;
  std::vector<std::string> addLabels;
  std::vector<std::string> removeLabels;
  std::optional<std::string> kindLabel;

  // The date that means "no snooze": the first instant of year 1 in the proleptic Gregorian
  // calendar, as the original platform's distant past.
  static constexpr double kDistantPastSeconds = -62135596800.0;
  [[nodiscard]] static Date distantPast() { return dateFromSeconds(kDistantPastSeconds); }
  [[nodiscard]] static bool isDistantPast(Date d) { return toSeconds(d) <= kDistantPastSeconds; }

  // What the patch does, for Activity summaries: "marked done and marked read", or "updated".
  [[nodiscard]] std::string verb() const;
  // True only for the patch that marks read and nothing else.
  [[nodiscard]] bool isReadOnly() const;

  friend bool operator==(const ConversationPatch&, const ConversationPatch&) = default;
};

// The field names as keys; absent optionals are left out, both label lists are always written and
// required when read.
void toJson(JsonOut& out, const ConversationPatch& p);
void fromJson(const JsonIn& in, ConversationPatch& p);

}  // namespace norl
