#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/models/Actor.h"
#include "core/models/UndoPayload.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// What an Activity entry records. Agents see these texts too (list_activity).
enum class ActivityKind {
  read,     // an agent searched or opened mail, or a change that only marked mail read
  change,   // conversations, drafts, Today items, chips, notes or events changed
  send,     // a message queued to leave, an invite answer sent, a held event change sent
  held,     // a message, answer or event change held for the owner's approval
  handoff,  // a hand-off run ended
  paused,   // an agent reached an hourly cap
  error,    // a failure
};

template <>
struct EnumNames<ActivityKind> {
  static constexpr std::array values{std::pair{ActivityKind::read, std::string_view("read")},
                                     std::pair{ActivityKind::change, std::string_view("change")},
                                     std::pair{ActivityKind::send, std::string_view("send")},
                                     std::pair{ActivityKind::held, std::string_view("held")},
                                     std::pair{ActivityKind::handoff, std::string_view("handoff")},
                                     std::pair{ActivityKind::paused, std::string_view("paused")},
                                     std::pair{ActivityKind::error, std::string_view("error")}};
};

// One line of the Activity log. An agent's own entries of the last hour are what its hourly caps
// count.
struct ActivityEntry {
  static constexpr std::string_view kind = "activity";

  std::string id;
  Date date{};
  Actor actor;
  // Stored under the key "kind"; named apart in code because `kind` is the document kind.
  ActivityKind activityKind = ActivityKind::change;
  std::string summary;                // the line shown, beginning with the actor's name ("You ...")
  std::optional<std::string> target;  // "conversation:" + id, "event:", "today:", "handoff:"
  std::optional<UndoPayload> undo;    // absent when it cannot be undone
  bool undone = false;                // only ever set to true; the payload is kept
  std::optional<int64_t> count;       // how many things the entry stands for

  ActivityEntry() = default;
  ActivityEntry(std::string id, Date date, Actor actor, ActivityKind activityKind,
                std::string summary, std::optional<std::string> target = std::nullopt,
                std::optional<UndoPayload> undo = std::nullopt,
                std::optional<int64_t> count = std::nullopt);

  [[nodiscard]] std::optional<std::string> parentId() const { return std::nullopt; }
  [[nodiscard]] double sortKey() const { return toSeconds(date); }
  [[nodiscard]] std::string searchText() const { return {}; }

  [[nodiscard]] bool canUndo() const { return undo.has_value() && !undone; }
};

void toJson(JsonOut& out, const ActivityEntry& v);
void fromJson(const JsonIn& in, ActivityEntry& v);

}  // namespace norl
