#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/models/Actor.h"
#include "core/util/Json.h"

namespace norl {

// A short fact from elsewhere shown on a conversation.
struct ContextChip {
  static constexpr std::string_view kind = "chip";

  std::string id;  // sourceChipId() for a source's chip, else a fresh id
  std::string conversationId;
  std::string icon;  // a word naming where the fact comes from ("calendar", "agent", ...)
  std::string text;
  Actor addedBy;
  std::string key;

  ContextChip() = default;
  // An absent key becomes icon + ":" + text.
  ContextChip(std::string id, std::string conversationId, std::string icon, std::string text,
              Actor addedBy, std::optional<std::string> key = std::nullopt);

  // icon + "." + conversation id: one chip per source word and conversation.
  [[nodiscard]] static std::string sourceChipId(std::string_view icon,
                                                std::string_view conversationId);

  [[nodiscard]] std::optional<std::string> parentId() const { return conversationId; }
  [[nodiscard]] double sortKey() const { return 0; }
  [[nodiscard]] std::string searchText() const { return {}; }
};

void toJson(JsonOut& out, const ContextChip& c);
void fromJson(const JsonIn& in, ContextChip& c);

}  // namespace norl
