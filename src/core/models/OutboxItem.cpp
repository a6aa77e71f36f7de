/*
 * Builds outbox items and converts them to and from JSON. The draft is stored whole inside the
 * item, so the item's parentId() comes from that copy and reading an item back needs no other
 * record.
 */
#include "core/models/OutboxItem.h"

#include "core/models/Document.h"

namespace norl {

static_assert(Document<OutboxItem>);

// queuedAt, which is also the sort key, is taken from the clock, while sendAfter is stored as
// given and not compared with it.
OutboxItem::OutboxItem(std::string id, Draft draft, Actor author, Date sendAfter,
                       OutboxStatus status, std::optional<std::string> holdReason,
                       const Clock& clock)
    : id(std::move(id)),
      draft(std::move(draft)),
      author(std::move(author)),
      queuedAt(clock.now()),
      sendAfter(sendAfter),
      status(status),
      holdReason(std::move(holdReason)) {}

void toJson(JsonOut& out, const OutboxItem& o) {
  out.put("id", o.id)
      .put("draft", o.draft)
      .put("author", o.author)
      .put("queuedAt", o.queuedAt)
      .put("sendAfter", o.sendAfter)
      .put("status", o.status)
      .put("holdReason", o.holdReason)
      .put("error", o.error)
      .put("sentMessageId", o.sentMessageId);
}

// holdReason, error and sentMessageId may be absent whatever the status; no check ties them to it.
void fromJson(const JsonIn& in, OutboxItem& o) {
  o.id = in.get<std::string>("id");
  o.draft = in.get<Draft>("draft");
  o.author = in.get<Actor>("author");
  o.queuedAt = in.get<Date>("queuedAt");
  o.sendAfter = in.get<Date>("sendAfter");
  o.status = in.get<OutboxStatus>("status");
  o.holdReason = in.opt<std::string>("holdReason");
  o.error = in.opt<std::string>("error");
  o.sentMessageId = in.opt<std::string>("sentMessageId");
}

}  // namespace norl
