/*
 * Builds conversation chips, derives their ids and keys, and converts them to and from stored
 * JSON.
 */
#include "core/models/ContextChip.h"

#include "core/models/Document.h"

namespace norl {

static_assert(Document<ContextChip>);

ContextChip::ContextChip(std::string id, std::string conversationId, std::string icon,
                         std::string text, Actor addedBy, std::optional<std::string> key)
    : id(std::move(id)),
      conversationId(std::move(conversationId)),
      icon(std::move(icon)),
      text(std::move(text)),
      addedBy(std::move(addedBy)),
      key(key ? std::move(*key) : this->icon + ":" + this->text) {}

// Equal inputs give equal ids, so a source can find its chip again: "calendar" and "c1" give
// "calendar.c1".
std::string ContextChip::sourceChipId(std::string_view icon, std::string_view conversationId) {
  return std::string(icon) + "." + std::string(conversationId);
}

void toJson(JsonOut& out, const ContextChip& c) {
  out.put("id", c.id)
      .put("conversationId", c.conversationId)
      .put("icon", c.icon)
      .put("text", c.text)
      .put("addedBy", c.addedBy)
      .put("key", c.key);
}

void fromJson(const JsonIn& in, ContextChip& c) {
  c.id = in.get<std::string>("id");
  c.conversationId = in.get<std::string>("conversationId");
  c.icon = in.get<std::string>("icon");
  c.text = in.get<std::string>("text");
  c.addedBy = in.get<Actor>("addedBy");
  c.key = in.get<std::string>("key");
}

}  // namespace norl
