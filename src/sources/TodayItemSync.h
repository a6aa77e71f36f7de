#pragma once

// The one definition of a source's Today items and chips, kept in step with what the service
// reports from one poll to the next. A source owns only the records it made: Today items added by
// its rule actor, chips of its icon and owner.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models/Actor.h"
#include "core/models/Conversation.h"
#include "core/models/SourceKind.h"
#include "core/models/TodayItem.h"
#include "core/util/Clock.h"

namespace norl {

class NorlStore;

// What a source reports of one thing at the service, before it becomes a Today item.
struct SourceItem {
  std::string externalId;  // the service's id, unique within the source
  std::string title;
  std::string detail;
  std::optional<std::string> actionLabel;
  std::optional<std::string> url;
  std::optional<Date> activityAt;  // when the thing last changed at the service

  friend bool operator==(const SourceItem&, const SourceItem&) = default;
};

struct TodayItemSync {
  using Filter = std::function<bool(const TodayItem&)>;

  // The rule actor named by the kind's title.
  [[nodiscard]] static Actor actor(SourceKind kind);
  // The kind's stored Today items by external id (the newest wins a shared id).
  [[nodiscard]] static std::map<std::string, TodayItem> existing(SourceKind kind,
                                                                 const NorlStore& store);
  // "sources.resolvedAt." + kind + "." + external id.
  [[nodiscard]] static std::string resolvedKey(SourceKind kind, std::string_view externalId);

  // Creates, refreshes or reopens one Today item per given item and saves the changed ones in
  // one batch; returns them as they stand, in the given order. An item the owner resolved stays
  // resolved unless the service reports activity after the moment it was resolved. Runs under
  // the store's lock, so a resolve made meanwhile is never overwritten. Links other than http
  // and https are not kept. Throws the store's error.
  static std::vector<TodayItem> upsert(const std::vector<SourceItem>& items, SourceKind kind,
                                       NorlStore& store, Date now);
  // Resolves the kind's open items, added by its rule actor, that are not in keeping and that
  // the filter accepts; writes their resolved-at marks. Throws the store's error.
  static void resolveMissing(SourceKind kind, const std::set<std::string>& keeping,
                             NorlStore& store, Date now, const Filter& filter = {});
  // Writes the item's resolved-at mark.
  static void noteResolved(const TodayItem& item, NorlStore& store, Date at);
};

struct ChipSync {
  // Makes the chips of this icon and owner exactly one per desired conversation with the desired
  // text (id icon + "." + conversation id); others' chips are never touched. Throws the store's
  // error.
  static void sync(const std::string& icon, const Actor& owner,
                   const std::map<std::string, std::string>& desired, NorlStore& store);
};

struct Conversations {
  struct Entry {
    Conversation conversation;
    std::string email;  // the counterpart's address, lower case
  };
  // The owner's addresses: the email of every stored account.
  [[nodiscard]] static std::set<std::string> myEmails(const NorlStore& store);
  // Open conversations (not done, visible in the inbox) with a counterpart who is not the owner,
  // newest first, from the newest `limit` conversations.
  [[nodiscard]] static std::vector<Entry> open(const NorlStore& store, int64_t limit, Date now);
};

}  // namespace norl
