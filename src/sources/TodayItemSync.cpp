/*
 * Brings stored Today items and context chips in line with what a source reports, and lists the
 * open conversations that chips can be attached to. The two item updates and the chip update hold
 * the store's lock from reading to saving and write the changed records in one batch. Resolving
 * and reopening are tied together by a resolved-at mark in the key-value entries: resolveMissing
 * writes it, and upsert compares it with the service's activity time to decide whether an item
 * opens again.
 */
#include "sources/TodayItemSync.h"

#include "core/models/Account.h"
#include "core/models/ContextChip.h"
#include "core/store/NorlStore.h"
#include "core/util/Text.h"
#include "sources/SourceText.h"
#include "sources/SourceURL.h"

namespace norl {

Actor TodayItemSync::actor(SourceKind kind) {
  return Actor::rule(std::string(title(kind)));
}

std::map<std::string, TodayItem> TodayItemSync::existing(SourceKind kind, const NorlStore& store) {
  std::map<std::string, TodayItem> out;
  // try_emplace keeps the first item for an id, so the newest wins as long as the store lists the
  // newest first.
  for (auto& item : store.all<TodayItem>(true))
    if (item.source == kind) out.try_emplace(item.externalId, std::move(item));
  return out;
}

std::string TodayItemSync::resolvedKey(SourceKind kind, std::string_view externalId) {
  return "sources.resolvedAt." + std::string(enumText(kind)) + "." + std::string(externalId);
}

std::vector<TodayItem> TodayItemSync::upsert(const std::vector<SourceItem>& items, SourceKind kind,
                                             NorlStore& store, Date now) {
  // Held from the read to the save: the owner's resolve goes through the same lock, so it either
  // happened before the read (and is seen) or waits for the save.
  auto held = store.lock();
  const auto stored = existing(kind, store);
  std::vector<TodayItem> result;
  std::vector<TodayItem> toSave;
  result.reserve(items.size());
  for (const SourceItem& source : items) {
    const auto link = webLink(source.url);
    const auto found = stored.find(source.externalId);
    if (found == stored.end()) {
      // A new item is dated by the service's activity, or by now when the service gives none.
      TodayItem item(TodayItem::sourceItemId(kind, source.externalId), kind, source.externalId,
                     source.title, source.detail, source.actionLabel,
                     std::string(TodayItem::toneNeeds), link, source.activityAt.value_or(now),
                     actor(kind));
      result.push_back(item);
      toSave.push_back(std::move(item));
      continue;
    }
    const TodayItem& before = found->second;
    TodayItem item = before;
    if (item.resolved) {
      const std::string key = resolvedKey(kind, source.externalId);
      const auto mark = SourceText::readDecimal(store.value(key));
      // Without a readable mark the time of resolving is unknown. The current time is stored
      // instead and the item stays resolved, so only activity after this poll can reopen it.
      if (!mark) {
        store.setValue(SourceText::decimal(toSeconds(now)), key);
        result.push_back(std::move(item));
        continue;
      }
      // Equal times do not reopen: with a mark of 1000, activity at 1000 leaves the item resolved
      // and activity at 1001 opens it. An item without an activity time stays resolved.
      if (!source.activityAt || toSeconds(*source.activityAt) <= *mark) {
        result.push_back(std::move(item));
        continue;
      }
      // The mark stays in the store, but it is not read while the item is open.
      item.resolved = false;
      item.createdAt = *source.activityAt;
    }
    item.title = source.title;
    item.detail = source.detail;
    item.actionLabel = source.actionLabel;
    // When the service sends no link, or one webLink refuses, the stored link is kept.
    if (link) item.url = link;
    // These are the only fields changed above. An item equal in all of them is returned but not
    // saved again.
    const bool same = item.title == before.title && item.detail == before.detail &&
                      item.actionLabel == before.actionLabel && item.url == before.url &&
                      item.resolved == before.resolved && item.createdAt == before.createdAt;
    result.push_back(item);
    if (!same) toSave.push_back(std::move(item));
  }
  store.saveAll(toSave);
  return result;
}

void TodayItemSync::resolveMissing(SourceKind kind, const std::set<std::string>& keeping,
                                   NorlStore& store, Date now, const Filter& filter) {
  auto held = store.lock();
  const Actor owner = actor(kind);
  std::vector<TodayItem> selected;
  for (auto& item : store.all<TodayItem>(true)) {
    // The addedBy test spares items of the same kind that someone else added. With an empty
    // keeping set and no filter, every open item of the source's own is resolved.
    if (item.source != kind || item.resolved || !(item.addedBy == owner) ||
        keeping.contains(item.externalId) || (filter && !filter(item)))
      continue;
    item.resolved = true;
    // Without this mark upsert could not tell old activity from new if the service reported the
    // item again.
    noteResolved(item, store, now);
    selected.push_back(std::move(item));
  }
  store.saveAll(selected);
}

void TodayItemSync::noteResolved(const TodayItem& item, NorlStore& store, Date at) {
  store.setValue(SourceText::decimal(toSeconds(at)), resolvedKey(item.source, item.externalId));
}

void ChipSync::sync(const std::string& icon, const Actor& owner,
                    const std::map<std::string, std::string>& desired, NorlStore& store) {
  auto held = store.lock();
  std::vector<ContextChip> own;
  for (auto& chip : store.all<ContextChip>())
    if (chip.icon == icon && chip.addedBy == owner) own.push_back(std::move(chip));
  std::set<std::string> keep;
  std::vector<ContextChip> toSave;
  for (const auto& [conversationId, text] : desired) {
    // A chip counts as a match only when its text is unchanged too. The pointer stays valid
    // because own is not modified in this loop.
    const ContextChip* match = nullptr;
    for (const auto& chip : own)
      if (chip.conversationId == conversationId && chip.text == text) {
        match = &chip;
        break;
      }
    if (match) {
      keep.insert(match->id);
      continue;
    }
    ContextChip chip(ContextChip::sourceChipId(icon, conversationId), conversationId, icon, text,
                     owner, icon);
    // When only the text changed, the new chip has the same id as the old one. Keeping that id
    // prevents the removal below, and the save replaces the record.
    keep.insert(chip.id);
    toSave.push_back(std::move(chip));
  }
  // What goes is chips of conversations no longer desired and duplicates stored under another id.
  for (const auto& chip : own)
    if (!keep.contains(chip.id)) store.remove<ContextChip>(chip.id);
  store.saveAll(toSave);
}

std::set<std::string> Conversations::myEmails(const NorlStore& store) {
  std::set<std::string> out;
  for (const auto& account : store.all<Account>()) out.insert(account.email);
  return out;
}

std::vector<Conversations::Entry> Conversations::open(const NorlStore& store, int64_t limit,
                                                      Date now) {
  const auto mine = myEmails(store);
  std::vector<Entry> out;
  // The limit applies before the filters below, so the result can be shorter than limit even when
  // more open conversations exist.
  for (auto& conversation : store.all<Conversation>(true, limit)) {
    if (conversation.state == ConversationState::done || !conversation.isVisibleInInbox(now))
      continue;
    const auto other = conversation.counterpart(mine);
    if (!other || mine.contains(other->email)) continue;
    // The address is copied before the conversation is moved, so it can't be read from a
    // moved-from object.
    std::string email = text::asciiLower(other->email);
    out.push_back(Entry{std::move(conversation), std::move(email)});
  }
  return out;
}

}  // namespace norl
