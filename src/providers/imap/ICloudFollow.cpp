// The stored messages of a mailbox followed to their UIDs under a new UIDVALIDITY.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/store/NorlStore.h"
#include "core/util/Json.h"
#include "core/util/JsonFields.h"
#include "core/util/Log.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/ICloudShared.h"
#include "providers/imap/ICloudSyncShared.h"
#include "providers/support/MailIndex.h"

namespace norl::imap {
namespace {

// Messages whose identifying fields one command asks for when the inbox is matched again.
constexpr size_t kIdentityBatch = 500;

}  // namespace

std::vector<std::string> ICloudMailProvider::staleLocations(NorlStore& store,
                                                            const std::string& mailbox,
                                                            uint32_t validity) const {
  static constexpr std::array<std::string_view, 1> kKeys = {"providerMessageId"};
  std::vector<std::string> out;
  const auto conversations = store.childIds(Conversation::kind, accountId_);
  for (size_t at = 0; at < conversations.size();) {
    std::vector<std::string> ids;
    {
      const auto scope = store.readScope();
      for (; at < conversations.size() && ids.size() < kRefreshReads; ++at) {
        auto children = store.childIds(Message::kind, conversations[at]);
        ids.insert(ids.end(), std::make_move_iterator(children.begin()),
                   std::make_move_iterator(children.end()));
      }
      // Only the location is read of each message.
      store.eachDocumentData(Message::kind, ids, [&](size_t i, std::string_view data) {
        std::array<std::optional<std::string_view>, 1> value;
        if (!json_detail::memberTexts(data, kKeys, value) || !value[0]) return;
        std::string id;
        try {
          id = nlohmann::json::parse(*value[0]).get<std::string>();
        } catch (...) {
          return;
        }
        const auto location = IMAPLocation::parse(id);
        if (location.mailbox == mailbox && location.validity && location.uid &&
            *location.validity != validity)
          out.push_back(ids[i]);
      });
    }
    store.dropCachedPages();
  }
  return out;
}

ICloudMailProvider::InboxMap ICloudMailProvider::follow(
    Session& s, const std::string& mailbox, const std::string& key, const IMAPSelectInfo& info,
    NorlStore& store, const InboxMap& old, const std::vector<std::string>& more,
    std::vector<std::string>& lost,
    const std::function<void(const std::vector<uint32_t>&)>& refusedRun) {
  // A mapped message of another UIDVALIDITY, by what tells it from the others.
  struct Former {
    std::string id;
    MessageIdentity identity;
    bool found = false;
  };
  InboxMap out;
  std::vector<Former> former;
  std::unordered_map<std::string, std::vector<size_t>> byMessageId;
  // Those without a Message-ID, by sender, subject and date.
  std::map<std::tuple<std::string, std::string, long long>, std::vector<size_t>> byHeaders;
  const size_t count = old.size() + more.size();
  for (size_t at = 0; at < count;) {
    {
      const auto scope = store.readScope();
      for (const size_t end = std::min(count, at + kRefreshReads); at < end; ++at) {
        const auto message =
            store.get<Message>(at < old.size() ? old.idAt(at) : more[at - old.size()]);
        if (!message) continue;
        const auto location = IMAPLocation::parse(message->providerMessageId);
        // Moved or lost since it was noted: no longer the mailbox's to follow.
        if (location.mailbox != mailbox || !location.validity || !location.uid) continue;
        // Its location, not the map's key: a run that stopped after moving messages to their
        // new UIDs did not save the map.
        if (*location.validity == info.uidValidity) {
          out.assign(*location.uid, message->id);
          continue;
        }
        Former f{message->id, identityOf(*message)};
        const MessageIdentity& i = f.identity;
        if (i.messageId)
          byMessageId[*i.messageId].push_back(former.size());
        else
          byHeaders[{i.sender, i.subject, i.seconds}].push_back(former.size());
        former.push_back(std::move(f));
      }
    }
    store.dropCachedPages();
  }
  if (former.empty()) return out;

  // The mailbox's messages a run at a time, each taken by the first message of the old
  // UIDVALIDITY it is the same as: the same Message-ID and the same sender, subject and date (as
  // ingest dates it), or, for one stored without a Message-ID, the same three. Each run's finds
  // are stored with how far the mailbox was read, so a connection cut on the way loses one run at
  // most: the next try takes up where this one stopped (those found already lie at their new
  // UIDs).
  const std::string progressKey = followKey(key, accountId_);
  uint32_t read = 0;
  if (const auto progress = store.value(progressKey)) {
    const size_t colon = progress->find(':');
    if (colon != std::string::npos && parseUInt32(progress->substr(0, colon)) == info.uidValidity)
      read = parseUInt32(progress->substr(colon + 1)).value_or(0);
  }
  size_t foundCount = 0;
  std::vector<uint32_t> uids = s.client.uidSearch("ALL");
  std::erase_if(uids, [&](uint32_t uid) { return uid <= read || out.contains(uid); });
  for (const auto& run : IMAPClient::uidRuns(std::move(uids), kIdentityBatch)) {
    std::vector<std::pair<uint32_t, size_t>> found;
    std::set<uint32_t> taken;
    // A message the server cannot give is not found here: the caller counts it with the messages
    // that could not be read, or takes it in again as new mail, which passes it over as such.
    std::vector<uint32_t> refused;
    for (const auto& f : fetchAround(s.client, run, kIdentityItems, refused)) {
      const auto uid = f.uid();
      const auto identity = identityOf(f);
      if (!uid || !identity || !std::binary_search(run.begin(), run.end(), *uid) ||
          !taken.insert(*uid).second)
        continue;
      const MessageIdentity& is = *identity;
      auto first = [&](const std::vector<size_t>& candidates) -> Former* {
        for (size_t i : candidates) {
          Former& c = former[i];
          if (!c.found && c.identity.sender == is.sender && c.identity.subject == is.subject &&
              c.identity.seconds == is.seconds)
            return &c;
        }
        return nullptr;
      };
      Former* match = nullptr;
      if (is.messageId)
        if (auto it = byMessageId.find(*is.messageId); it != byMessageId.end())
          match = first(it->second);
      if (!match)
        if (auto it = byHeaders.find({is.sender, is.subject, is.seconds}); it != byHeaders.end())
          match = first(it->second);
      if (!match) continue;
      match->found = true;
      found.emplace_back(*uid, static_cast<size_t>(match - former.data()));
    }
    if (!refused.empty()) refusedRun(refused);
    store.transaction([&] {
      for (const auto& [uid, i] : found) {
        auto message = store.get<Message>(former[i].id);
        if (!message) continue;
        message->providerMessageId = IMAPLocation{mailbox, info.uidValidity, uid}.id();
        store.save(*message);
        // A message threaded by nothing but its location finds its conversation by the new one
        // when it is taken in again (restored after being flagged \Deleted).
        if (!message->messageIdHeader && message->references.empty())
          store.setValue(message->conversationId,
                         MailIndex::threadKey(accountId_, message->providerMessageId));
        out.assign(uid, message->id);
      }
      store.setValue(std::to_string(info.uidValidity) + ":" + std::to_string(run.back()),
                     progressKey);
    });
    foundCount += found.size();
  }
  if (store.value(progressKey)) store.removeValue(progressKey);
  for (const Former& f : former)
    if (!f.found) lost.push_back(f.id);
  Log::mail.info("%{public}s has a new UIDVALIDITY: %{public}s of %{public}s messages found again",
                 mailbox, foundCount, former.size());
  return out;
}

}  // namespace norl::imap
