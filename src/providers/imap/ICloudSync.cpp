// Sync of new mail: the session's steps over the inbox and the sent mailbox above the cursor, the
// fetches of headers and sources, and the inbox map.
#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"
#include "core/util/Log.h"
#include "core/util/Memory.h"
#include "core/util/ThreadPriority.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/ICloudShared.h"
#include "providers/imap/ICloudSyncShared.h"
#include "providers/imap/WriteWhileMaking.h"
#include "providers/mime/MIMEHeaders.h"
#include "providers/mime/MailDate.h"
#include "providers/mime/MailEnvelope.h"
#include "providers/mime/TextRules.h"
#include "providers/support/ConversationWriter.h"
#include "providers/support/IngestBatch.h"

namespace norl::imap {
namespace {

constexpr size_t kBodyBatch = 20;

// The UID sets of the commands fetchHeaders sends for these UIDs.
std::vector<std::string> headerSets(const std::vector<uint32_t>& uids) {
  std::vector<std::string> out;
  for (const auto& run : IMAPClient::uidRuns(uids, kHeaderBatch))
    out.push_back(IMAPClient::uidSet(run));
  return out;
}

}  // namespace

std::vector<IMAPFetch> fetchAround(IMAPClient& client, std::span<const uint32_t> uids,
                                   const char* items, std::vector<uint32_t>& refused) {
  if (uids.empty()) return {};
  try {
    return client.uidFetch(IMAPClient::uidSet({uids.begin(), uids.end()}), items);
  } catch (const std::exception& e) {
    if (!refusedOnly(e, client)) throw;
    if (uids.size() == 1) {
      Log::mail.error("iCloud could not give the message %{public}s: %{public}s",
                      std::to_string(uids[0]), e.what());
      refused.push_back(uids[0]);
      return {};
    }
  }
  const size_t half = uids.size() / 2;
  auto out = fetchAround(client, uids.first(half), items, refused);
  auto rest = fetchAround(client, uids.subspan(half), items, refused);
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

std::optional<MessageIdentity> identityOf(const IMAPFetch& fetch) {
  const IMAPValue* v = fetch.item(kIdentityItem);
  if (!v || !v->data()) return std::nullopt;
  return identityOf(*v->data(), fetch);
}

std::optional<MessageIdentity> identityOf(std::string_view header, const IMAPFetch& fetch) {
  const mime::MailEnvelope envelope(mime::MIMEHeaders::parseBytes(header));
  // Dated as ingest dates it.
  const std::optional<Date> date = envelope.date ? envelope.date : fetch.internalDate();
  if (!date) return std::nullopt;
  return MessageIdentity{envelope.messageId,
                         envelope.from ? mime::detail::lower(envelope.from->email) : "",
                         envelope.subject, std::llround(toSeconds(*date))};
}

MessageIdentity identityOf(const Message& message) {
  return {message.messageIdHeader, mime::detail::lower(message.from.email), message.subject,
          std::llround(toSeconds(message.date))};
}

ICloudMailProvider::InboxMap ICloudMailProvider::loadInboxMap(NorlStore& store) const {
  try {
    const auto text = store.value("imap.inbox:" + accountId_);
    if (!text) return {};
    return InboxMap::fromText(*text);
  } catch (...) {
    return {};
  }
}

void ICloudMailProvider::saveInboxMap(const InboxMap& map, NorlStore& store) const {
  store.setValue(map.text(), "imap.inbox:" + accountId_);
}

ICloudMailProvider::Watched ICloudMailProvider::loadWatched(NorlStore& store) const {
  // "validity:UID set", then, after a space, the stored ones' ids as the inbox map is written.
  const auto text = store.value("imap.deleted:" + accountId_);
  if (!text) return {};
  const size_t colon = text->find(':');
  if (colon == std::string::npos) return {};
  const auto validity = parseUInt32(text->substr(0, colon));
  const size_t space = text->find(' ', colon);
  auto uids = IMAPClient::expandSet(
      text->substr(colon + 1, space == std::string::npos ? space : space - colon - 1));
  if (!validity || !uids) return {};
  Watched out;
  out.validity = *validity;
  std::sort(uids->begin(), uids->end());
  uids->erase(std::unique(uids->begin(), uids->end()), uids->end());
  out.uids = std::move(*uids);
  if (space != std::string::npos) out.ids = InboxMap::fromText(text->substr(space + 1));
  return out;
}

void ICloudMailProvider::saveWatched(const Watched& watched, NorlStore& store) const {
  const std::string key = "imap.deleted:" + accountId_;
  if (watched.uids.empty()) {
    if (store.value(key)) store.removeValue(key);
    return;
  }
  std::string text = std::to_string(watched.validity) + ":" + IMAPClient::uidSet(watched.uids);
  if (!watched.ids.empty()) text += " " + watched.ids.text();
  store.setValue(text, key);
}

std::pair<std::vector<uint32_t>, uint32_t> ICloudMailProvider::newUIDs(
    IMAPClient& client, const IMAPSelectInfo& info, const std::optional<IMAPCursor::Box>& previous,
    int days, int limit, uint32_t& highest, std::vector<uint32_t>* deleted) {
  highest = 0;
  if (!previous) {
    if (info.exists == 0) return {{}, 0};
    const Date since = addSeconds(clock_.now(), -86400.0 * days);
    const std::string window = "SINCE " + mime::MailDate::imapSearchDate(since);
    std::vector<uint32_t> uids = client.uidSearch(window + " UNDELETED");
    if (deleted) *deleted = client.uidSearch(window + " DELETED");
    if (uids.size() > static_cast<size_t>(std::max(limit, 0)))
      uids.erase(uids.begin(), uids.end() - limit);
    // The cursor starts above everything the mailbox holds now, also when the window held
    // nothing: otherwise the next run would take in the whole old mailbox.
    if (info.uidNext && *info.uidNext > 0) {
      highest = *info.uidNext - 1;
    } else {
      const auto all = client.uidSearch("ALL");
      if (!all.empty()) highest = all.back();
    }
    return {uids, uids.empty() ? 0 : uids.front()};
  }
  if (previous->validity != info.uidValidity) {
    Log::mail.info("iCloud UIDVALIDITY changed, full resync needed");
    throw ProviderError::cursorExpired();
  }
  // No UID can lie above the largest one.
  if (previous->last == std::numeric_limits<uint32_t>::max()) return {{}, previous->first};
  const uint32_t next = previous->last + 1;
  if (info.uidNext && next >= *info.uidNext) return {{}, previous->first};
  std::vector<uint32_t> uids = client.uidSearch("UID " + std::to_string(next) + ":* UNDELETED");
  std::erase_if(uids, [&](uint32_t u) { return u <= previous->last; });
  if (deleted) {
    *deleted = client.uidSearch("UID " + std::to_string(next) + ":* DELETED");
    std::erase_if(*deleted, [&](uint32_t u) { return u <= previous->last; });
  }
  return {uids, previous->first};
}

std::vector<IMAPFetch> ICloudMailProvider::fetchHeaders(IMAPClient& client,
                                                        const std::vector<uint32_t>& uids) {
  std::vector<IMAPFetch> out;
  for (const auto& run : IMAPClient::uidRuns(uids, kHeaderBatch)) {
    auto part = client.uidFetch(IMAPClient::uidSet(run),
                                countsChanges(client) ? kCountedHeaderItems : kHeaderItems);
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

std::map<uint32_t, mime::Bytes> ICloudMailProvider::fetchBodies(
    IMAPClient& client, const std::vector<uint32_t>& uids, const std::map<uint32_t, int64_t>& sizes,
    const std::function<void(const std::vector<uint32_t>&)>& failed) {
  std::map<uint32_t, mime::Bytes> out;
  // Runs of at most kBodyBatch messages and about bodyBatchBytes by their announced sizes (one
  // larger message alone): what one command brings stays small.
  std::vector<std::vector<uint32_t>> cut;
  for (const auto& run : IMAPClient::uidRuns(uids, kBodyBatch)) {
    size_t bytes = 0;
    cut.emplace_back();
    for (uint32_t uid : run) {
      const auto size = sizes.find(uid);
      const size_t announced =
          size == sizes.end() ? 0 : static_cast<size_t>(std::max<int64_t>(size->second, 0));
      if (!cut.back().empty() && bytes + announced > bodyBatchBytes) {
        cut.emplace_back();
        bytes = 0;
      }
      bytes += announced;
      cut.back().push_back(uid);
    }
  }
  for (const auto& run : cut) {
    std::vector<IMAPFetch> fetched;
    try {
      fetched = client.uidFetch(IMAPClient::uidSet(run), "(UID BODY.PEEK[])");
    } catch (const std::exception& e) {
      if (failed) failed(run);
      if (!refusedOnly(e, client)) throw;
      Log::mail.error("iCloud could not give the messages %{public}s: %{public}s",
                      IMAPClient::uidSet(run), e.what());
      continue;
    }
    for (auto& f : fetched) {
      auto uid = f.uid();
      auto body = f.body();
      if (uid && body) out.insert_or_assign(*uid, std::move(*body));
    }
  }
  return out;
}

void ICloudMailProvider::sync(NorlStore& store, bool full, std::stop_token stop) {
  try {
    syncSession(store, full, stop);
  } catch (...) {
    // Stopped (quit, account removed): what was written stays, the cursor did not move.
    if (stop.stop_requested()) return;
    throw;
  }
}

void ICloudMailProvider::syncSession(NorlStore& store, bool full, std::stop_token stop) {
  bool refreshed = false;
  // Messages the server could not give: passed over, so the mail after them is taken in, and
  // tried alone once the cursor is past them.
  UnreadableMessages unreadable = loadUnreadable(store);
  std::mutex unreadableMutex;
  bool unreadableChanged = false;
  auto unreadableFailed = [&](const char* key, uint32_t validity, const std::vector<uint32_t>& uids,
                              bool body) {
    if (stop.stop_requested()) return;
    std::lock_guard lock(unreadableMutex);
    unreadable.failed(key, validity, uids, toSeconds(clock_.now()), body);
    unreadableChanged = true;
  };
  // For matching a mailbox to a new UIDVALIDITY: a message whose identifying fields the server
  // refuses, or on which the link fails, is not found again. It is counted with the messages that
  // could not be read, so the owner learns of it, and when it is read alone it is looked for among
  // the stored messages before it is taken in as new. Noted at once: the match's stored progress
  // goes past it.
  auto unreadableWhileMatching = [&](const char* key, const IMAPSelectInfo& info) {
    return [&, key](const std::vector<uint32_t>& refused) {
      unreadableFailed(key, info.uidValidity, refused, false);
      std::lock_guard lock(unreadableMutex);
      if (!stop.stop_requested()) saveUnreadable(unreadable, store);
    };
  };
  // After the match, the stored messages it did not find are neither found nor lost while some
  // of the mailbox's messages could not be read: one of those may be any of them.
  auto matched = [&](const char* key, uint32_t validity, std::vector<std::string>& lost) {
    if (!unreadable.holds(key)) return;
    lost.clear();
    store.setValue(followPending(validity), followKey(key, accountId_));
  };
  // Once every such message is read or gone, those still not found are lost.
  auto stillPending = [&](const char* key, uint32_t validity) {
    return store.value(followKey(key, accountId_)) == followPending(validity) &&
           !unreadable.holds(key);
  };
  size_t givenUp = 0;
  bool sentMissing = false;
  // A sync that fails keeps what it learnt of the messages the server could not give.
  struct KeepUnreadable {
    const ICloudMailProvider& provider;
    NorlStore& store;
    const UnreadableMessages& unreadable;
    const bool& changed;
    std::stop_token stop;
    const int unwinding = std::uncaught_exceptions();
    ~KeepUnreadable() {
      if (std::uncaught_exceptions() <= unwinding || !changed || stop.stop_requested()) return;
      try {
        provider.saveUnreadable(unreadable, store);
      } catch (const std::exception& e) {
        Log::mail.error("The messages iCloud could not give were not noted: %{public}s", e.what());
      }
    }
  } keep{*this, store, unreadable, unreadableChanged, stop};
  session(
      store,
      [&](Session& s, const Account& account) {
        finishCopies(s, store);
        std::optional<IMAPCursor> cursor;
        if (!full && account.syncCursor) {
          cursor = IMAPCursor::parse(*account.syncCursor);
          if (!cursor) {
            Log::mail.error("Unreadable iCloud sync cursor %{public}s", *account.syncCursor);
            throw ProviderError::cursorExpired();
          }
        }
        auto box = [&](const char* key) -> std::optional<IMAPCursor::Box> {
          if (!cursor) return std::nullopt;
          auto it = cursor->boxes.find(key);
          if (it == cursor->boxes.end()) return std::nullopt;
          return it->second;
        };
        IMAPCursor next;
        // Read while the mailboxes are selected and searched: the server's answers take longer.
        // A full sync reads it too: the messages it follows are followed on under the inbox's
        // UIDs now, which may be of a new UIDVALIDITY.
        std::future<InboxMap> mapRead =
            std::async(std::launch::async, [&] { return loadInboxMap(store); });
        InboxMap inboxMap;

        auto lastOf = [&](const std::vector<uint32_t>& uids,
                          const std::optional<IMAPCursor::Box>& prev, uint32_t highest) {
          uint32_t last = std::max(uids.empty() ? 0u : uids.back(), prev ? prev->last : 0u);
          return std::max(last, highest);
        };
        // Sent first: a server may read a large inbox afresh each time it is selected again
        // after another mailbox (a quarter of a second at 20,000 messages), so the inbox is
        // selected last and stays selected for the refresh and its new mail.
        // A server without a Sent mailbox Norl can find still has its inbox synced: the sent
        // box of the cursor stays as it was, and the owner learns what is missing at the end.
        const std::optional<IMAPSelectInfo> sentThere =
            s.boxes.listed(s.boxes.sent) ? selectIfThere(s, s.boxes.sent) : std::nullopt;
        sentMissing = !sentThere;
        const IMAPSelectInfo sentInfo = sentThere.value_or(IMAPSelectInfo{});
        std::vector<uint32_t> sentUIDs;
        if (!sentThere) {
          if (const auto previous = box("sent")) next.boxes["sent"] = *previous;
        } else {
          const auto previousSent = box("sent");
          uint32_t sentHighest = 0;
          auto [newSent, sentFirst] =
              newUIDs(s.client, sentInfo, previousSent, sentDays, sentLimit, sentHighest);
          sentUIDs = std::move(newSent);
          next.boxes["sent"] = {sentInfo.uidValidity, lastOf(sentUIDs, previousSent, sentHighest),
                                sentFirst};
          // A full sync after Sent got a new UIDVALIDITY (the stored cursor still names the old
          // one) finds the stored sent messages again at their new UIDs: taken in again, one
          // without a Message-ID would be stored twice, and those outside the window would keep
          // locations that name other messages now.
          unreadable.validate("sent", sentInfo.uidValidity);
          if (!previousSent && account.syncCursor)
            if (const auto stored = IMAPCursor::parse(*account.syncCursor))
              if (const auto it = stored->boxes.find("sent");
                  it != stored->boxes.end() && it->second.validity != sentInfo.uidValidity) {
                // Records of sent messages may name Sent by a name another client has since
                // renamed it from: a mailbox no longer listed, under Sent's former UIDVALIDITY.
                std::set<std::string> listed;
                for (const auto& m : s.client.list()) listed.insert(m.name);
                const FormerName formerName = [&, former =
                                                      it->second.validity](const IMAPLocation& at) {
                  return at.validity == former && !at.mailbox.empty() &&
                         !listed.contains(at.mailbox);
                };
                const auto stale =
                    staleLocations(store, s.boxes.sent, sentInfo.uidValidity, formerName);
                std::vector<std::string> lostSent;
                const InboxMap found =
                    stale.empty()
                        ? InboxMap{}
                        : follow(s, s.boxes.sent, "sent", sentInfo, store, {}, stale, lostSent,
                                 unreadableWhileMatching("sent", sentInfo), formerName);
                matched("sent", sentInfo.uidValidity, lostSent);
                std::erase_if(sentUIDs, [&](uint32_t uid) { return found.contains(uid); });
              }
          if (previousSent && stillPending("sent", sentInfo.uidValidity))
            store.removeValue(followKey("sent", accountId_));
          std::erase_if(sentUIDs,
                        [&](uint32_t uid) { return unreadable.skipsHeaders("sent", uid); });
        }

        const IMAPSelectInfo inboxInfo = s.select(s.boxes.inbox);
        // The inbox as the store shows it once synced: its change mark moves up to the flags
        // the refresh read, which may be newer than the selection's.
        IMAPSelectInfo shownInfo = inboxInfo;
        const auto previousInbox = box("inbox");
        uint32_t inboxHighest = 0;
        std::vector<uint32_t> skipped;
        auto [inboxUIDs, inboxFirst] = newUIDs(s.client, inboxInfo, previousInbox, inboxDays,
                                               inboxLimit, inboxHighest, &skipped);
        // Messages left out for being flagged \Deleted whose flag was taken away since are taken
        // in now (a message deleted by mistake in another client, then restored).
        Watched storedWatch = loadWatched(store);
        std::vector<uint32_t> watched;
        // The stored ones watched under another UIDVALIDITY are found again with the inbox map's
        // messages, and watched on at their new UIDs.
        std::vector<std::string> formerlyWatched;
        if (storedWatch.validity == inboxInfo.uidValidity) {
          watched = std::move(storedWatch.uids);
        } else {
          for (size_t i = 0; i < storedWatch.ids.size(); ++i)
            formerlyWatched.push_back(storedWatch.ids.idAt(i));
          storedWatch.ids = {};
        }
        if (!watched.empty()) {
          std::vector<uint32_t> still, restored;
          for (const auto& run : IMAPClient::uidRuns(watched, IMAPClient::kMaxExpand)) {
            const std::string set = IMAPClient::uidSet(run);
            const auto flagged = s.client.uidSearch("UID " + set + " DELETED");
            const auto unflagged = s.client.uidSearch("UID " + set + " UNDELETED");
            for (uint32_t uid : run)
              if (std::binary_search(flagged.begin(), flagged.end(), uid))
                still.push_back(uid);
              else if (std::binary_search(unflagged.begin(), unflagged.end(), uid))
                restored.push_back(uid);
          }
          watched = std::move(still);
          inboxUIDs.insert(inboxUIDs.end(), restored.begin(), restored.end());
          std::sort(inboxUIDs.begin(), inboxUIDs.end());
          inboxUIDs.erase(std::unique(inboxUIDs.begin(), inboxUIDs.end()), inboxUIDs.end());
        }
        watched.insert(watched.end(), skipped.begin(), skipped.end());
        next.boxes["inbox"] = {inboxInfo.uidValidity,
                               lastOf(inboxUIDs, previousInbox, inboxHighest), inboxFirst};
        unreadable.validate("inbox", inboxInfo.uidValidity);
        std::erase_if(inboxUIDs,
                      [&](uint32_t uid) { return unreadable.skipsHeaders("inbox", uid); });
        std::optional<InboxFlags> inboxFlagsNow;
        inboxMap = mapRead.get();
        // Stored messages that left the inbox while its UIDs changed.
        std::vector<std::string> lost;
        std::vector<std::string> leftInbox;  // the refresh lost their places as they left
        if (!previousInbox && (!inboxMap.empty() || !formerlyWatched.empty())) {
          inboxMap = follow(s, s.boxes.inbox, "inbox", inboxInfo, store, inboxMap, formerlyWatched,
                            lost, unreadableWhileMatching("inbox", inboxInfo));
          matched("inbox", inboxInfo.uidValidity, lost);
          std::vector<std::string>().swap(formerlyWatched);
          // Those found again are stored: taken in again, one without a Message-ID would be
          // stored twice. Those not read are tried alone.
          std::erase_if(inboxUIDs, [&](uint32_t uid) {
            return inboxMap.contains(uid) || unreadable.skipsHeaders("inbox", uid);
          });
        }
        // A UID the map holds is stored already: one above the cursor that Norl's own move back
        // to the inbox gave is no new mail (taken in again, one without a Message-ID would be
        // stored twice).
        if (previousInbox)
          std::erase_if(inboxUIDs, [&](uint32_t uid) { return inboxMap.contains(uid); });
        bool pendingLost = false;
        if (previousInbox && stillPending("inbox", inboxInfo.uidValidity)) {
          lost = staleLocations(store, s.boxes.inbox, inboxInfo.uidValidity);
          pendingLost = true;
        }
        // The ids of the watched messages that are stored.
        InboxMap watchedIds;
        if (previousInbox || !inboxMap.empty() || !lost.empty()) {
          inboxFlagsNow =
              inboxFlags(s.client, inboxMap, inboxInfo.exists,
                         countsChanges(s.client) ? inboxInfo.highestModseq : std::nullopt);
          if (inboxFlagsNow->changedTo) shownInfo.highestModseq = inboxFlagsNow->changedTo;
          watched.insert(watched.end(), inboxFlagsNow->deleted.begin(),
                         inboxFlagsNow->deleted.end());
          for (uint32_t uid : inboxFlagsNow->deleted)
            if (auto id = inboxMap.find(uid)) watchedIds.assign(uid, *id);
        }
        std::sort(watched.begin(), watched.end());
        watched.erase(std::unique(watched.begin(), watched.end()), watched.end());
        for (uint32_t uid : watched)
          if (!watchedIds.contains(uid))
            if (auto id = storedWatch.ids.find(uid)) watchedIds.assign(uid, *id);
        // Bodies come with the newest messages of the inbox only.
        const size_t bodyCount = static_cast<size_t>(std::max(cursor ? 50 : prefetchBodies, 0));
        std::vector<uint32_t> readable;
        for (uint32_t uid : inboxUIDs)
          if (!unreadable.bodyless("inbox", uid)) readable.push_back(uid);
        const std::set<uint32_t> withBody(
            readable.end() - static_cast<std::ptrdiff_t>(std::min(bodyCount, readable.size())),
            readable.end());
        std::vector<uint32_t>().swap(readable);

        // Both mailboxes are threaded as one batch, so the owner's reply in Sent and the answer
        // to it in the inbox belong to one thread whichever was fetched first. A large sync goes
        // in batches of both mailboxes' messages in the order they arrived, so that only a
        // batch's headers are held at once.
        // The sources' announced sizes, so that a sync bringing many large ones writes them in
        // batches instead of holding them all.
        std::map<uint32_t, int64_t> bodySizes;
        if (!withBody.empty()) {
          reselect(s, s.boxes.inbox, inboxInfo);
          const std::vector<uint32_t> uids(withBody.begin(), withBody.end());
          for (const auto& part : IMAPClient::uidRuns(uids, kHeaderBatch)) {
            try {
              for (const auto& f : s.client.uidFetch(IMAPClient::uidSet(part), "(UID RFC822.SIZE)"))
                if (auto uid = f.uid(); uid && withBody.count(*uid))
                  if (auto size = f.size()) bodySizes[*uid] = *size;
            } catch (const std::exception& e) {
              // Without them the batches are cut by count alone.
              if (refusedOnly(e, s.client)) break;
              // The link failed on one of them: the next sync takes them in without their
              // sources, which are then tried alone, so the one that breaks the link costs only
              // itself.
              if (asIMAPOrProvider(e)) unreadableFailed("inbox", inboxInfo.uidValidity, part, true);
              throw;
            }
          }
        }
        IngestRun run;
        const auto batches =
            plan(s, inboxUIDs, inboxInfo, sentUIDs, sentInfo, run, bodySizes,
                 [&](const char* key, const std::vector<uint32_t>& uids) {
                   unreadableFailed(key,
                                    key == std::string_view("sent") ? sentInfo.uidValidity
                                                                    : inboxInfo.uidValidity,
                                    uids, false);
                 });
        run.more = batches.size() > 1;
        const std::map<uint32_t, mime::Bytes> noBodies;
        // The headers of a batch, asked before the batch before it is threaded and written when
        // they come from the mailbox selected now: the server prepares its answers meanwhile.
        std::optional<IMAPClient::SentFetches> ahead;
        const char* headerItems = countsChanges(s.client) ? kCountedHeaderItems : kHeaderItems;
        auto sendAhead = [&](const Batch& b) {
          if (!s.selected) return;
          const std::string& selected = s.selected->first;
          if (b.sent.empty() && !b.inbox.empty() && selected == s.boxes.inbox)
            ahead = s.client.sendFetches(headerSets(b.inbox), headerItems);
          else if (b.inbox.empty() && !b.sent.empty() && selected == s.boxes.sent)
            ahead = s.client.sendFetches(headerSets(b.sent), headerItems);
        };
        // New inbox messages another device changed after the flags of the mark were read: the
        // fetching thread notes them, the writing one keeps their bases once they are mapped.
        std::mutex newerMutex;
        std::map<uint32_t, Arrived> newer;
        bool readsWait = false;
        auto keepNewer = [&] {
          std::lock_guard lock(newerMutex);
          if (shownInfo.highestModseq)
            keepNewerBases(newer, *shownInfo.highestModseq, readsWait, inboxMap, store);
        };
        // The first batch's too, before the refresh's work in the store: a server's first read
        // of message text in a session can take most of a second.
        if (inboxFlagsNow) {
          sendAhead(batches.front());
          // The mark first: a change the owner makes over what the refresh shows is made over
          // the state it read, not the one before (where Norl cannot tell, the owner's goes).
          keepChangeMark(shownInfo, store);
          refreshInbox(*inboxFlagsNow, store, inboxMap, s.boxes.inbox, lost, &leftInbox);
          inboxFlagsNow.reset();
          store.dropCachedPages();
        }
        // A read or unread made over an older mark than the one kept now: a message that comes
        // back under a new UID may be the one it goes to. One made later goes over this mark.
        for (const auto& pending : store.all<PendingMailChange>())
          readsWait = readsWait || (pending.accountId == accountId_ && pending.read);
        auto fetch = [&](size_t i) {
          const Batch& batch = batches[i];
          std::vector<IMAPFetch> inboxHeaders, sentHeaders;
          std::map<uint32_t, mime::Bytes> bodies;
          auto headers = [&](const std::vector<uint32_t>& uids, const char* key,
                             uint32_t validity) -> std::vector<IMAPFetch> {
            try {
              if (!ahead) return fetchHeaders(s.client, uids);
              auto out = s.client.collect(*ahead);
              ahead.reset();
              return out;
            } catch (const std::exception& e) {
              ahead.reset();
              if (!asIMAPOrProvider(e)) throw;
              // Which of them failed is learnt by trying each alone, after the rest.
              unreadableFailed(key, validity, uids, false);
              if (!refusedOnly(e, s.client)) throw;
              Log::mail.error("iCloud could not give the messages %{public}s: %{public}s",
                              IMAPClient::uidSet(uids), e.what());
              return {};
            }
          };
          auto fromInbox = [&] {
            if (batch.inbox.empty()) return;
            reselect(s, s.boxes.inbox, inboxInfo);
            inboxHeaders = headers(batch.inbox, "inbox", inboxInfo.uidValidity);
            if (shownInfo.highestModseq) {
              std::lock_guard lock(newerMutex);
              for (const auto& f : inboxHeaders) {
                const auto uid = f.uid();
                const auto modseq = f.modseq();
                if (!uid || !modseq) continue;
                newer[*uid] = Arrived{*modseq, f.hasFlag("\\seen")};
              }
            }
            std::vector<uint32_t> wanted;
            std::map<uint32_t, int64_t> sizes;
            for (const auto& f : inboxHeaders)
              if (auto uid = f.uid(); uid && withBody.count(*uid)) {
                wanted.push_back(*uid);
                if (auto size = f.size()) sizes[*uid] = *size;
              }
            std::sort(wanted.begin(), wanted.end());
            wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
            bodies = fetchBodies(s.client, wanted, sizes, [&](const std::vector<uint32_t>& uids) {
              unreadableFailed("inbox", inboxInfo.uidValidity, uids, true);
            });
          };
          auto fromSent = [&] {
            if (batch.sent.empty()) return;
            reselect(s, s.boxes.sent, sentInfo);
            sentHeaders = headers(batch.sent, "sent", sentInfo.uidValidity);
          };
          // The mailbox selected already goes first.
          if (s.selected && s.selected->first == s.boxes.sent) {
            fromSent();
            fromInbox();
          } else {
            fromInbox();
            fromSent();
          }
          if (i + 1 < batches.size()) sendAhead(batches[i + 1]);
          return parse(
              {Fetched{inboxHeaders, bodies, s.boxes.inbox, inboxInfo.uidValidity, false, true},
               Fetched{sentHeaders, noBodies, s.boxes.sent, sentInfo.uidValidity, true, false}});
        };
        if (!run.more) {
          for (size_t i = 0; i < batches.size(); ++i) {
            PlacedBatch placed = place(fetch(i), account, store, run, nullptr);
            (void)write(placed, store, inboxMap, run, nullptr);
            keepNewer();
          }
        } else {
          // The writer sets the pace of a large sync: while the next batch is threaded by the
          // time one is written, the transaction stays open into it (up to the limits), since
          // each commit writes out every index page its random ids touched. It is committed
          // before waiting for the maker: an open transaction holds the store's write lock.
          // The write connection keeps its hottest pages from batch to batch, up to 4 MB, and
          // recycles the rest: emptied after every batch, it read back every page the next
          // batch needed (a tenth of the writer's time, in the kernel), and its cache grew
          // meanwhile to whatever one batch touched.
          store.limitWriteCache(4096);
          struct Unbound {
            NorlStore& store;
            ~Unbound() { store.limitWriteCache(0); }
          } unbound{store};
          ConversationWriter writer(accountId_, store);
          IngestBatch open(writer, store, IngestBatch::Limits{spanThreads, spanTime});
          using Writes = std::vector<std::shared_ptr<const Touched>>;
          // What each batch written since the last commit wrote.
          Writes sinceCommit;
          writeWhileMaking<Touched, Writes>(
              batches.size(),
              [&](size_t i, Touched& reads) {
                return place(fetch(i), account, store, run, &reads);
              },
              [&](PlacedBatch& placed, const Touched& reads, Writes& unseen) {
                // Threaded while earlier batches were written: threaded again, from the writing
                // transaction, when any write its threading may not have seen touched what it
                // read. That is what was not committed when its threading began (the open
                // transaction's batches then, and the batch written meanwhile).
                if (std::any_of(unseen.begin(), unseen.end(),
                                [&](const auto& w) { return reads.meets(*w); }))
                  placed = replace(std::move(placed), account, store, run);
                auto writes = std::make_shared<Touched>();
                const size_t commits = open.commits();
                (void)write(placed, store, inboxMap, run, writes.get(), &open);
                keepNewer();
                unseen = sinceCommit;
                unseen.push_back(writes);
                if (open.commits() != commits) sinceCommit.clear();
                if (open.pending() > 0) sinceCommit.push_back(std::move(writes));
                // The read connections' caches hold on to the pages of every batch's threading
                // otherwise. Freed, they serve the next batch's allocations: handing them back to
                // the system is done once, when the sync is over.
                store.dropCachedReadPages();
              },
              [&] {
                open.flush();
                sinceCommit.clear();
              },
              stop);
          open.flush();
        }
        // What the sync freed goes back to the system before the inbox map's text (a large
        // block the freed fragments cannot hold), which would otherwise add to the peak: the
        // fetching thread's and the refresh's freed memory, several megabytes after a large
        // sync. Handing it back takes a millisecond or two once the batches are done.
        if (previousInbox || run.more) store.releaseMemory();
        refreshed = previousInbox.has_value();
        saveInboxMap(inboxMap, store);
        saveWatched({inboxInfo.uidValidity, std::move(watched), std::move(watchedIds)}, store);
        if (pendingLost) store.removeValue(followKey("inbox", accountId_));

        store.update<Account>(accountId_, [&](Account& a) { a.syncCursor = next.string(); });
        keepChangeMark(shownInfo, store);
        // After the inbox's new mail, which records a message another device put back there.
        if (previousInbox) refreshPlaces(s, store);
        // Another device's move to the trash shows as the trash, not as archived.
        followIntoTrash(s, store, leftInbox);

        // The messages passed over, now that the cursor is past them: a connection they end
        // loses nothing of the rest.
        unreadableChanged = true;
        if (!stop.stop_requested()) {
          const size_t mapped = inboxMap.size();
          retryUnreadable(s, account, store, inboxMap, unreadable, "inbox", inboxInfo, stop);
          if (sentThere)
            retryUnreadable(s, account, store, inboxMap, unreadable, "sent", sentInfo, stop);
          if (inboxMap.size() != mapped) saveInboxMap(inboxMap, store);
        }
        saveUnreadable(unreadable, store);
        givenUp = unreadable.givenUp();
        // All else was taken in: the sync went through, though it ends by naming what it could
        // not read.
        if (givenUp > 0 || sentMissing)
          store.update<Account>(accountId_, [&](Account& a) { a.lastSyncAt = clock_.now(); });
      },
      stop);
  // What the map's text and the session's end freed, on a thread of its own: the sync's end
  // need not wait for it. It touches nothing of the store.
  if (refreshed) startThread(ThreadPriority::idle, [] { returnFreeMemory(); }).detach();
  // Everything else is taken in; the owner learns why some mail is missing.
  std::string missing;
  if (givenUp > 0)
    missing = givenUp == 1 ? "1 message on the server could not be read"
                           : std::to_string(givenUp) + " messages on the server could not be read";
  if (sentMissing) missing += std::string(missing.empty() ? "" : ". ") + kNoSentMailbox.data();
  if (!missing.empty()) throw ProviderError::failed(missing);
}

}  // namespace norl::imap
