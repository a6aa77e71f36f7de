#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/models/Actor.h"
#include "core/models/SourceKind.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// One row of the Today screen: on the "Your turn" list, or on today's timeline when `at` is set.
struct TodayItem {
  static constexpr std::string_view kind = "today";
  // Tones of the action chip; any tone other than agent is drawn as needs.
  static constexpr std::string_view toneNeeds = "needs";
  static constexpr std::string_view toneAgent = "agent";

  std::string id;  // sourceItemId() for a source's item, else a fresh id
  SourceKind source = SourceKind::agent;
  std::string externalId;
  std::string title;
  std::string detail;
  std::optional<std::string> actionLabel;  // absent: no action chip
  std::string tone;
  std::optional<std::string> url;
  Date createdAt{};
  bool resolved = false;
  Actor addedBy;
  std::optional<Date> at;
  std::optional<std::string> conversationId;

  TodayItem() = default;
  // resolved starts false; at and conversationId absent.
  TodayItem(std::string id, SourceKind source, std::string externalId, std::string title,
            std::string detail, std::optional<std::string> actionLabel, std::string tone,
            std::optional<std::string> url, Date createdAt, Actor addedBy);

  // "src." + the source's text + "." + its external id: one document per source item.
  [[nodiscard]] static std::string sourceItemId(SourceKind source, std::string_view externalId);

  [[nodiscard]] std::optional<std::string> parentId() const { return std::nullopt; }
  [[nodiscard]] double sortKey() const { return toSeconds(createdAt); }
  [[nodiscard]] std::string searchText() const { return title + " " + detail; }
};

void toJson(JsonOut& out, const TodayItem& t);
void fromJson(const JsonIn& in, TodayItem& t);

}  // namespace norl
