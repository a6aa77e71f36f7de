#pragma once

// What the sorting routine sorts and how: which conversations still need sorting, the prompt, the
// check of the program's answer row by row, the decisions made from it, and which conversations
// should get a drafted reply. All pure functions of their arguments.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

#include "core/models/Conversation.h"
#include "core/util/Clock.h"
#include "core/workspace/SortDecision.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace norl {

class JSONValue;

// One conversation as the program sees it.
struct PromptRow {
  std::string from;
  std::string subject;
  std::string text;  // at most 240 characters
  int64_t messages = 0;
  bool unread = false;
  std::string ruleState;
  std::string ruleWhy;
  friend bool operator==(const PromptRow&, const PromptRow&) = default;
};

// One accepted row of the program's answer.
struct SortRow {
  int64_t n = 0;
  ConversationState state = ConversationState::needsYou;
  std::string reason;
  std::optional<std::string> actionLabel;
  std::optional<std::string> kind;
  std::optional<std::string> atTitle;
  std::optional<std::string> atStart;  // "HH:mm"
  std::optional<std::string> atEnd;
  friend bool operator==(const SortRow&, const SortRow&) = default;
};

struct SortAnswer {
  std::vector<SortRow> rows;  // by n
  std::vector<std::string> problems;
};

struct RoutineSorting {
  // The kinds of mail that is only for information, in the prompt's order.
  static constexpr std::array<std::string_view, 6> kinds{"Newsletter", "Offer",        "Receipt",
                                                         "Automatic",  "Notification", "Digest"};
  static constexpr size_t batchSize = 25;

  // The conversations still to sort, newest first.
  [[nodiscard]] static std::vector<Conversation> toSort(std::vector<Conversation> conversations,
                                                        std::optional<Date> since, Date now);
  // Whether one conversation is still to sort (the test toSort applies).
  [[nodiscard]] static bool needsSorting(const Conversation& c, std::optional<Date> since,
                                         Date now);
  [[nodiscard]] static std::string prompt(const std::vector<PromptRow>& rows,
                                          const std::string& instructions,
                                          const std::vector<std::string>& kept, Date now);
  // The checked answer; throws SortFailure (failed) when it is no JSON list.
  [[nodiscard]] static SortAnswer check(const std::string& answer, int64_t count);
  // A text value on one line, trimmed, at most max characters; nothing for anything else.
  [[nodiscard]] static std::optional<std::string> clean(const JSONValue* value, size_t max);
  // "HH:mm" from a text such as "9:5", "14:30:00" or "7:30pm"; nothing when it is no clock time.
  [[nodiscard]] static std::optional<std::string> clockTime(const JSONValue* value);
  [[nodiscard]] static std::optional<TimedNote> timedNote(const SortRow& row, Date day,
                                                          const icu::Calendar& calendar);
  [[nodiscard]] static SortDecision decision(const SortRow& row,
                                             const std::vector<Conversation>& batch, Date now,
                                             const icu::Calendar& calendar);
  // The conversations the routine should have drafted a reply for.
  [[nodiscard]] static std::vector<Conversation> toDraft(
      const std::vector<Conversation>& conversations,
      const std::function<bool(const std::string&)>& hasDraft, Date now);
};

}  // namespace norl
