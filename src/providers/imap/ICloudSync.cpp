// Sync of new mail: the inbox and the sent mailbox above the cursor, the inbox refresh of read
// state and membership, and the inbox map.
#include <algorithm>
#include <limits>

#include "core/store/NorlStore.h"
#include "core/util/Json.h"
#include "core/util/Log.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/mime/MailDate.h"
#include "providers/mime/TextRules.h"

namespace norl::imap {
namespace {

constexpr size_t kHeaderBatch = 100;
constexpr size_t kBodyBatch = 20;

std::vector<std::vector<uint32_t>> runs(const std::vector<uint32_t>& uids, size_t size) {
  std::vector<std::vector<uint32_t>> out;
  for (size_t i = 0; i < uids.size(); i += size)
    out.emplace_back(uids.begin() + static_cast<std::ptrdiff_t>(i),
                     uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), i + size)));
  return out;
}

}  // namespace

ICloudMailProvider::InboxMap ICloudMailProvider::loadInboxMap(NorlStore& store) const {
  InboxMap map;
  try {
    const auto text = store.value("imap.inbox:" + accountId_);
    if (!text) return map;
    const auto json = nlohmann::json::parse(*text);
    if (!json.is_object()) return map;
    for (const auto& [key, value] : json.items()) {
      if (!value.is_string()) return {};
      if (auto uid = parseUInt32(key)) map[*uid] = value.get<std::string>();
    }
  } catch (...) {
    return {};
  }
  return map;
}

void ICloudMailProvider::saveInboxMap(const InboxMap& map, NorlStore& store) const {
  std::string text;
  try {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [uid, id] : map) json[std::to_string(uid)] = id;
    text = json.dump();
  } catch (...) {
    text = "{}";
  }
  store.setValue(text, "imap.inbox:" + accountId_);
}

std::pair<std::vector<uint32_t>, uint32_t> ICloudMailProvider::newUIDs(
    IMAPClient& client, const IMAPSelectInfo& info, const std::optional<IMAPCursor::Box>& previous,
    int days, int limit, uint32_t& highest) {
  highest = 0;
  if (!previous) {
    if (info.exists == 0) return {{}, 0};
    const Date since = addSeconds(clock_.now(), -86400.0 * days);
    std::vector<uint32_t> uids =
        client.uidSearch("SINCE " + mime::MailDate::imapSearchDate(since) + " UNDELETED");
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
  return {uids, previous->first};
}

std::vector<IMAPFetch> ICloudMailProvider::fetchHeaders(IMAPClient& client,
                                                        const std::vector<uint32_t>& uids) {
  std::vector<IMAPFetch> out;
  for (const auto& run : runs(uids, kHeaderBatch)) {
    auto part = client.uidFetch(IMAPClient::uidSet(run),
                                "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])");
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

std::map<uint32_t, mime::Bytes> ICloudMailProvider::fetchBodies(IMAPClient& client,
                                                                const std::vector<uint32_t>& uids) {
  std::map<uint32_t, mime::Bytes> out;
  for (const auto& run : runs(uids, kBodyBatch)) {
    for (auto& f : client.uidFetch(IMAPClient::uidSet(run), "(UID BODY.PEEK[])")) {
      auto uid = f.uid();
      auto body = f.body();
      if (uid && body) out.insert_or_assign(*uid, std::move(*body));
    }
  }
  return out;
}

void ICloudMailProvider::refreshInbox(IMAPClient& client, NorlStore& store, InboxMap& map) {
  if (map.empty()) return;
  std::map<uint32_t, std::set<std::string>> flags;
  for (const auto& f : client.uidFetch(std::to_string(map.begin()->first) + ":*", "(UID FLAGS)")) {
    auto uid = f.uid();
    if (!uid) continue;
    std::set<std::string> lower;
    for (const auto& flag : f.flags()) lower.insert(mime::detail::lower(flag));
    // Marked \Deleted: moved away by a client whose server cannot move, or deleted elsewhere.
    if (lower.count("\\deleted")) continue;
    flags[*uid] = std::move(lower);
  }
  struct Wanted {
    bool inInbox = false;
    bool unread = false;
  };
  std::map<std::string, Wanted> touched;
  for (auto it = map.begin(); it != map.end();) {
    auto message = store.get<Message>(it->second);
    if (!message) {
      it = map.erase(it);
      continue;
    }
    Wanted& w = touched[message->conversationId];
    auto found = flags.find(it->first);
    if (found != flags.end()) {
      w.inInbox = true;
      w.unread = w.unread || !found->second.count("\\seen");
      ++it;
    } else {
      // Moved or deleted elsewhere: the location is lost, and bodies find it by Message-ID.
      message->providerMessageId = "||";
      store.save(*message);
      it = map.erase(it);
    }
  }
  for (const auto& [conversationId, w] : touched) {
    const auto c = store.get<Conversation>(conversationId);
    if (!c) continue;
    bool unread = c->unread;
    bool archived = c->archived;
    if (w.inInbox) {
      unread = w.unread;
      archived = false;
    } else {
      archived = (c->lastFromMe && c->messageCount == 1) ? c->archived : true;
    }
    if (unread == c->unread && archived == c->archived) continue;
    store.update<Conversation>(conversationId, [&](Conversation& conversation) {
      conversation.unread = unread;
      conversation.archived = archived;
    });
  }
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
  session(
      store,
      [&](Session& s, const Account& account) {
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
        InboxMap inboxMap = cursor ? loadInboxMap(store) : InboxMap{};

        const IMAPSelectInfo inboxInfo = s.select(s.boxes.inbox);
        const auto previousInbox = box("inbox");
        uint32_t highest = 0;
        auto [inboxUIDs, inboxFirst] =
            newUIDs(s.client, inboxInfo, previousInbox, inboxDays, inboxLimit, highest);
        const auto headers = fetchHeaders(s.client, inboxUIDs);
        const size_t bodyCount = static_cast<size_t>(std::max(cursor ? 50 : prefetchBodies, 0));
        const std::vector<uint32_t> newest(
            inboxUIDs.end() - static_cast<std::ptrdiff_t>(std::min(bodyCount, inboxUIDs.size())),
            inboxUIDs.end());
        const auto bodies = fetchBodies(s.client, newest);
        if (previousInbox) refreshInbox(s.client, store, inboxMap);
        auto lastOf = [&](const std::vector<uint32_t>& uids,
                          const std::optional<IMAPCursor::Box>& prev) {
          uint32_t last = std::max(uids.empty() ? 0u : uids.back(), prev ? prev->last : 0u);
          return std::max(last, highest);
        };
        next.boxes["inbox"] = {inboxInfo.uidValidity, lastOf(inboxUIDs, previousInbox), inboxFirst};

        const IMAPSelectInfo sentInfo = s.select(s.boxes.sent);
        const auto previousSent = box("sent");
        auto [sentUIDs, sentFirst] =
            newUIDs(s.client, sentInfo, previousSent, sentDays, sentLimit, highest);
        const auto sentHeaders = fetchHeaders(s.client, sentUIDs);
        next.boxes["sent"] = {sentInfo.uidValidity, lastOf(sentUIDs, previousSent), sentFirst};

        // Both mailboxes are threaded as one batch: the owner's reply in Sent and the answer to it
        // in the inbox belong to one thread whichever was fetched first.
        const std::map<uint32_t, mime::Bytes> noBodies;
        (void)ingest(
            {Fetched{headers, bodies, s.boxes.inbox, inboxInfo.uidValidity, false, true},
             Fetched{sentHeaders, noBodies, s.boxes.sent, sentInfo.uidValidity, true, false}},
            account, store, inboxMap);
        saveInboxMap(inboxMap, store);

        store.update<Account>(accountId_, [&](Account& a) { a.syncCursor = next.string(); });
      },
      stop);
}

}  // namespace norl::imap
