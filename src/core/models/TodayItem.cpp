/*
 * Builds Today items, forms the ids of those that come from a source, and moves items to and from
 * JSON. The writer and the reader share one set of keys, so a field added to one must be added to
 * the other or it is lost when an item is stored and read back.
 */
#include "core/models/TodayItem.h"

#include "core/models/Document.h"

namespace norl {

// Stops the build here if the type no longer meets the Document concept.
static_assert(Document<TodayItem>);

TodayItem::TodayItem(std::string id, SourceKind source, std::string externalId, std::string title,
                     std::string detail, std::optional<std::string> actionLabel, std::string tone,
                     std::optional<std::string> url, Date createdAt, Actor addedBy)
    : id(std::move(id)),
      source(source),
      externalId(std::move(externalId)),
      title(std::move(title)),
      detail(std::move(detail)),
      actionLabel(std::move(actionLabel)),
      tone(std::move(tone)),
      url(std::move(url)),
      createdAt(createdAt),
      addedBy(std::move(addedBy)) {}

// The same source and external id give the same text each time, as "src.github.42" for item 42. No
// source text contains a dot, so two different pairs cannot share an id.
std::string TodayItem::sourceItemId(SourceKind source, std::string_view externalId) {
  return "src." + std::string(enumText(source)) + "." + std::string(externalId);
}

void toJson(JsonOut& out, const TodayItem& t) {
  out.put("id", t.id)
      .put("source", t.source)
      .put("externalId", t.externalId)
      .put("title", t.title)
      .put("detail", t.detail)
      .put("actionLabel", t.actionLabel)
      .put("tone", t.tone)
      .put("url", t.url)
      .put("createdAt", t.createdAt)
      .put("resolved", t.resolved)
      .put("addedBy", t.addedBy)
      .put("at", t.at)
      .put("conversationId", t.conversationId);
}

// Fields read with opt are the optional members and may stay absent; resolved, at and
// conversationId are restored here although the constructor takes none of them.
void fromJson(const JsonIn& in, TodayItem& t) {
  t.id = in.get<std::string>("id");
  t.source = in.get<SourceKind>("source");
  t.externalId = in.get<std::string>("externalId");
  t.title = in.get<std::string>("title");
  t.detail = in.get<std::string>("detail");
  t.actionLabel = in.opt<std::string>("actionLabel");
  t.tone = in.get<std::string>("tone");
  t.url = in.opt<std::string>("url");
  t.createdAt = in.get<Date>("createdAt");
  t.resolved = in.get<bool>("resolved");
  t.addedBy = in.get<Actor>("addedBy");
  t.at = in.opt<Date>("at");
  t.conversationId = in.opt<std::string>("conversationId");
}

}  // namespace norl
