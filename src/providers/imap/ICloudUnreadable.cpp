// The messages of the server a sync could not read, kept between syncs and tried again alone.
#include <algorithm>

#include "core/store/NorlStore.h"
#include "core/util/Log.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/ICloudShared.h"
#include "providers/imap/ICloudSyncShared.h"

namespace norl::imap {

UnreadableMessages ICloudMailProvider::loadUnreadable(NorlStore& store) const {
  try {
    const auto text = store.value("imap.unreadable:" + accountId_);
    return text ? UnreadableMessages::fromText(*text) : UnreadableMessages{};
  } catch (...) {
    return {};
  }
}

void ICloudMailProvider::saveUnreadable(const UnreadableMessages& unreadable,
                                        NorlStore& store) const {
  const std::string key = "imap.unreadable:" + accountId_;
  if (unreadable.empty()) {
    if (store.value(key)) store.removeValue(key);
    return;
  }
  store.setValue(unreadable.text(), key);
}

void ICloudMailProvider::retryUnreadable(Session& s, const Account& account, NorlStore& store,
                                         InboxMap& inboxMap, UnreadableMessages& unreadable,
                                         const std::string& key, const IMAPSelectInfo& info,
                                         std::stop_token stop) {
  const bool inbox = key == "inbox";
  const std::string& mailbox = inbox ? s.boxes.inbox : s.boxes.sent;
  const double now = toSeconds(clock_.now());
  if (!unreadable.holds(key) || s.client.ended()) return;
  reselect(s, mailbox, info);
  // Those deleted on the server meanwhile are no longer missing, tried or not.
  std::vector<std::vector<uint32_t>> runs =
      IMAPClient::uidRuns(unreadable.noted(key), IMAPClient::kMaxExpand);
  for (const auto& run : runs) {
    const auto there = s.client.uidSearch("UID " + IMAPClient::uidSet(run));
    for (uint32_t uid : run)
      if (!std::binary_search(there.begin(), there.end(), uid)) unreadable.settle(key, uid);
  }
  const auto due = unreadable.due(key, now);
  // After a new UIDVALIDITY, one the match could not read may be a stored message still named by
  // its former UID: found among those, it is moved to its UID now, not taken in again.
  std::optional<FormerMessages> formers;
  const bool pending = store.value(followKey(key, accountId_)) == followPending(info.uidValidity);
  for (const uint32_t uid : due) {
    const std::string set = std::to_string(uid);
    auto fail = [&](const std::exception& e, bool body) {
      if (stop.stop_requested() || !asIMAPOrProvider(e)) throw;
      unreadable.failed(key, info.uidValidity, {uid}, now, body);
      if (unreadable.isGivenUp(key, uid))
        Log::mail.error("Message %{public}s %u on the server could not be read: %{public}s",
                        mailbox, uid, e.what());
    };
    std::vector<IMAPFetch> headers;
    try {
      headers = s.client.uidFetch(set, kHeaderItems);
    } catch (const std::exception& e) {
      fail(e, false);
      if (s.client.ended()) return;
      continue;
    }
    // Expunged meanwhile: nothing left to read.
    if (std::none_of(headers.begin(), headers.end(),
                     [&](const IMAPFetch& f) { return f.uid() == uid && f.header(); })) {
      unreadable.settle(key, uid);
      continue;
    }
    if (pending) {
      if (!formers) {
        formers.emplace();
        for (const auto& id : staleLocations(store, mailbox, info.uidValidity))
          if (const auto message = store.get<Message>(id))
            formers->add(message->id, identityOf(*message));
      }
      std::optional<MessageIdentity> identity;
      for (const auto& f : headers)
        if (auto header = f.header(); header && f.uid() == uid) identity = identityOf(*header, f);
      const std::string* id = identity ? formers->take(*identity) : nullptr;
      if (auto message = id ? store.get<Message>(*id) : std::nullopt) {
        store.transaction([&] {
          followTo(store, accountId_, *message, IMAPLocation{mailbox, info.uidValidity, uid});
        });
        if (inbox) inboxMap.assign(uid, message->id);
        unreadable.settle(key, uid);
        continue;
      }
    }
    // An inbox message comes with its source, as the sync's newest do: one that fails then is
    // stored with its headers, and its source tried again later.
    std::map<uint32_t, mime::Bytes> bodies;
    bool bodyFailed = false;
    if (inbox) try {
        for (auto& f : s.client.uidFetch(set, "(UID BODY.PEEK[])"))
          if (auto body = f.body(); body && f.uid() == uid) bodies[uid] = std::move(*body);
        if (bodies.empty()) throw IMAPError::protocolError("no source for the message");
      } catch (const std::exception& e) {
        fail(e, true);
        bodyFailed = true;
      }
    IngestRun run;
    PlacedBatch placed =
        place(parse({Fetched{headers, bodies, mailbox, info.uidValidity, !inbox, inbox}}), account,
              store, run, nullptr);
    (void)write(placed, store, inboxMap, run, nullptr);
    if (!bodyFailed) unreadable.settle(key, uid);
    if (s.client.ended()) return;
  }
}

}  // namespace norl::imap
