#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models/AgentClient.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// Where a hand-off stands: queued and running are live, the other three final (with endedAt).
enum class HandoffStatus { queued, running, finished, failed, stopped };

template <>
struct EnumNames<HandoffStatus> {
  static constexpr std::array values{
      std::pair{HandoffStatus::queued, std::string_view("queued")},
      std::pair{HandoffStatus::running, std::string_view("running")},
      std::pair{HandoffStatus::finished, std::string_view("finished")},
      std::pair{HandoffStatus::failed, std::string_view("failed")},
      std::pair{HandoffStatus::stopped, std::string_view("stopped")}};
};

// An owner's hand-off, or a drafting run the sorting routine started.
enum class HandoffKind { handoff, routine };

template <>
struct EnumNames<HandoffKind> {
  static constexpr std::array values{std::pair{HandoffKind::handoff, std::string_view("handoff")},
                                     std::pair{HandoffKind::routine, std::string_view("routine")}};
};

// One progress line of a run.
struct HandoffStep {
  std::string text;
  bool done = false;
  Date date{};

  bool operator==(const HandoffStep&) const = default;
};

// One thing a hand-off is about. Stored as {"conversation":{"_0":id}} and alike.
struct HandoffTarget {
  enum class Case { conversation, todayItem, event };

  Case which = Case::conversation;
  std::string id;

  [[nodiscard]] static HandoffTarget conversation(std::string id) {
    return {Case::conversation, std::move(id)};
  }
  [[nodiscard]] static HandoffTarget todayItem(std::string id) {
    return {Case::todayItem, std::move(id)};
  }
  [[nodiscard]] static HandoffTarget event(std::string id) { return {Case::event, std::move(id)}; }

  // The same "kind:id" form Activity entries use for their target ("today:t1").
  [[nodiscard]] std::string ref() const;

  bool operator==(const HandoffTarget&) const = default;
};

// One hand-off of the owner's work to Claude Code or Codex, updated by the runner as it goes.
struct Handoff {
  static constexpr std::string_view kind = "handoff";
  // Stored when the owner gave targets but no words.
  static constexpr std::string_view kDefaultInstruction = "Handle this.";

  std::string id;
  AgentClient client = AgentClient::claudeCode;
  std::string instruction;
  std::vector<HandoffTarget> targets;
  HandoffStatus status = HandoffStatus::queued;
  Date createdAt{};
  std::optional<Date> startedAt;
  std::optional<Date> endedAt;
  std::vector<HandoffStep> steps;  // oldest first
  std::optional<std::string> resultNote;
  std::optional<std::string> error;    // one sentence for the owner
  std::optional<std::string> agentId;  // the agent record made for the run
  // The run's process group while it runs, as ProcessGroup names it, so that the next start can
  // end what a killed program left running.
  std::optional<std::string> process;
  // Stored under the key "kind"; named apart in code because `kind` is the document kind.
  std::optional<HandoffKind> handoffKind;  // absent for an owner's hand-off

  Handoff() = default;
  Handoff(std::string id, AgentClient client, std::string instruction,
          std::vector<HandoffTarget> targets, const Clock& clock = SystemClock::shared());

  [[nodiscard]] std::optional<std::string> parentId() const { return std::nullopt; }
  [[nodiscard]] double sortKey() const { return toSeconds(createdAt); }
  [[nodiscard]] std::string searchText() const { return {}; }

  [[nodiscard]] bool isRoutine() const { return handoffKind == HandoffKind::routine; }
};

void toJson(JsonOut& out, const HandoffStep& v);
void fromJson(const JsonIn& in, HandoffStep& v);
void toJson(JsonOut& out, const HandoffTarget& v);
void fromJson(const JsonIn& in, HandoffTarget& v);
void toJson(JsonOut& out, const Handoff& v);
void fromJson(const JsonIn& in, Handoff& v);

}  // namespace norl

template <>
struct std::hash<norl::HandoffStep> {
  size_t operator()(const norl::HandoffStep& s) const noexcept {
    size_t h = std::hash<std::string>{}(s.text);
    h ^= std::hash<bool>{}(s.done) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<double>{}(norl::toSeconds(s.date)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

template <>
struct std::hash<norl::HandoffTarget> {
  size_t operator()(const norl::HandoffTarget& t) const noexcept {
    size_t h = static_cast<size_t>(t.which) * 0x9e3779b97f4a7c15ULL;
    h ^= std::hash<std::string>{}(t.id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
