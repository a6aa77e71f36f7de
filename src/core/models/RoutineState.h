#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// Why the sorting routine is paused.
enum class RoutinePause {
  missing,    // the routine's agent program is no longer on this computer
  signedOut,  // the program is signed out
  limit,      // the owner's plan reached its usage limit; ends at resumeAt
  failed,     // sorting failed four times in a row; only the owner resumes it
};

template <>
struct EnumNames<RoutinePause> {
  static constexpr std::array values{
      std::pair{RoutinePause::missing, std::string_view("missing")},
      std::pair{RoutinePause::signedOut, std::string_view("signedOut")},
      std::pair{RoutinePause::limit, std::string_view("limit")},
      std::pair{RoutinePause::failed, std::string_view("failed")}};
};

// Whether an agent program is ready for the routine. Probed, never stored.
enum class AssistantStatus { unknown, missing, signedOut, ready };

template <>
struct EnumNames<AssistantStatus> {
  static constexpr std::array values{
      std::pair{AssistantStatus::unknown, std::string_view("unknown")},
      std::pair{AssistantStatus::missing, std::string_view("missing")},
      std::pair{AssistantStatus::signedOut, std::string_view("signedOut")},
      std::pair{AssistantStatus::ready, std::string_view("ready")}};
};

// The one progress record of the sorting routine. Readers that find none stored use
// RoutineState() in its place.
struct RoutineState {
  static constexpr std::string_view kind = "routine_state";
  static constexpr std::string_view kId = "state";

  std::string id{kId};
  std::optional<Date> since;            // sorts only conversations newer than this
  std::optional<int64_t> backlogTotal;  // conversations waiting when the routine was turned on
  std::optional<int64_t> backlogDone;   // how many of those are sorted
  std::optional<RoutinePause> pause;
  std::optional<Date> resumeAt;
  int64_t failures = 0;                  // failed runs in a row
  std::optional<std::string> lastError;  // at most 300 characters
  std::optional<Date> lastRunAt;

  [[nodiscard]] std::optional<std::string> parentId() const { return std::nullopt; }
  [[nodiscard]] double sortKey() const { return 0; }
  [[nodiscard]] std::string searchText() const { return {}; }

  // Still working through the backlog; an absent count counts as 0.
  [[nodiscard]] bool backlogRunning() const {
    return backlogDone.value_or(0) < backlogTotal.value_or(0);
  }

  bool operator==(const RoutineState&) const = default;
};

void toJson(JsonOut& out, const RoutineState& v);
void fromJson(const JsonIn& in, RoutineState& v);

}  // namespace norl
