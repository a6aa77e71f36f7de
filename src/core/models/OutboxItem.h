#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/models/Actor.h"
#include "core/models/Draft.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// Where an outbox item stands; sent and cancelled are final.
enum class OutboxStatus { waiting, held, sending, sent, failed, cancelled };

template <>
struct EnumNames<OutboxStatus> {
  static constexpr std::array values{
      std::pair{OutboxStatus::waiting, std::string_view("waiting")},
      std::pair{OutboxStatus::held, std::string_view("held")},
      std::pair{OutboxStatus::sending, std::string_view("sending")},
      std::pair{OutboxStatus::sent, std::string_view("sent")},
      std::pair{OutboxStatus::failed, std::string_view("failed")},
      std::pair{OutboxStatus::cancelled, std::string_view("cancelled")}};
};

// One message on its way out, carrying a copy of its draft.
struct OutboxItem {
  static constexpr std::string_view kind = "outbox";

  std::string id;
  Draft draft;
  Actor author;  // who asked for it to be sent
  Date queuedAt{};
  Date sendAfter{};
  OutboxStatus status = OutboxStatus::waiting;
  std::optional<std::string> holdReason;
  std::optional<std::string> error;
  std::optional<std::string> sentMessageId;

  OutboxItem() = default;
  // Takes queuedAt from the clock; error and sentMessageId start absent.
  OutboxItem(std::string id, Draft draft, Actor author, Date sendAfter, OutboxStatus status,
             std::optional<std::string> holdReason, const Clock& clock = SystemClock::shared());

  [[nodiscard]] std::optional<std::string> parentId() const { return draft.conversationId; }
  [[nodiscard]] double sortKey() const { return toSeconds(queuedAt); }
  [[nodiscard]] std::string searchText() const { return {}; }
};

void toJson(JsonOut& out, const OutboxItem& o);
void fromJson(const JsonIn& in, OutboxItem& o);

}  // namespace norl
