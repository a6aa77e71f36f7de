/*
 * Builds a calendar record and carries it to and from stored JSON. The static_assert makes
 * compilation fail if the type stops meeting what the store needs. toJson and fromJson must agree
 * on keys and value types, since one reads back what the other wrote.
 */
#include "core/models/CalendarInfo.h"

#include "core/models/Document.h"

namespace norl {

static_assert(Document<CalendarInfo>);

CalendarInfo::CalendarInfo(std::string id, std::string accountId, std::string providerId,
                           std::string name, AccountColor color, bool enabled,
                           CalendarSource source)
    : id(std::move(id)),
      accountId(std::move(accountId)),
      providerId(std::move(providerId)),
      name(std::move(name)),
      color(color),
      enabled(enabled),
      source(source) {}

void toJson(JsonOut& out, const CalendarInfo& c) {
  out.put("id", c.id)
      .put("accountId", c.accountId)
      .put("providerId", c.providerId)
      .put("name", c.name)
      .put("color", c.color)
      .put("enabled", c.enabled)
      .put("source", c.source)
      .put("syncToken", c.syncToken);
}

void fromJson(const JsonIn& in, CalendarInfo& c) {
  c.id = in.get<std::string>("id");
  c.accountId = in.get<std::string>("accountId");
  c.providerId = in.get<std::string>("providerId");
  c.name = in.get<std::string>("name");
  c.color = in.get<AccountColor>("color");
  c.enabled = in.get<bool>("enabled");
  c.source = in.get<CalendarSource>("source");
  // The one field read as an optional: a calendar built by the constructor has no token, so its
  // absence has to survive a round trip.
  c.syncToken = in.opt<std::string>("syncToken");
}

}  // namespace norl
