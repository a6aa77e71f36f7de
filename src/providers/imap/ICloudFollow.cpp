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

void eachLocation(NorlStore& store, const std::string& accountId,
                  const std::function<void(const std::string&, const IMAPLocation&)>& each) {
  static constexpr std::array<std::string_view, 1> kKeys = {"providerMessageId"};
  const auto conversations = store.childIds(Conversation::kind, accountId);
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
        each(ids[i], IMAPLocation::parse(id));
      });
    }
    store.dropCachedPages();
  }
}

std::vector<std::string> ICloudMailProvider::staleLocations(NorlStore& store,
                                                            const std::string& mailbox,
                                                            uint32_t validity,
                                                            const FormerName& formerName) const {
  std::vector<std::string> out;
  eachLocation(store, accountId_, [&](const std::string& id, const IMAPLocation& location) {
    if ((location.mailbox == mailbox || (formerName && formerName(location))) &&
        location.validity && location.uid && *location.validity != validity)
      out.push_back(id);
  });
  return out;
}

void FormerMessages::add(std::string id, MessageIdentity identity) {
  if (identity.messageId)
    byMessageId_[*identity.messageId].push_back(former_.size());
  else
    byHeaders_[{identity.sender, identity.subject, identity.seconds}].push_back(former_.size());
  former_.push_back({std::move(id), std::move(identity)});
}

const std::string* FormerMessages::take(const MessageIdentity& is) {
  auto first = [&](const std::vector<size_t>& candidates) -> Former* {
    for (size_t i : candidates) {
      Former& c = former_[i];
      if (!c.taken && c.identity.sender == is.sender && c.identity.subject == is.subject &&
          c.identity.seconds == is.seconds)
        return &c;
    }
    return nullptr;
  };
  Former* match = nullptr;
  if (is.messageId)
    if (auto it = byMessageId_.find(*is.messageId); it != byMessageId_.end())
      match = first(it->second);
  if (!match)
    if (auto it = byHeaders_.find({is.sender, is.subject, is.seconds}); it != byHeaders_.end())
      match = first(it->second);
  if (!match) return nullptr;
  match->taken = true;
  return &match->id;
}

std::vector<std::string> FormerMessages::untaken() const {
  std::vector<std::string> out;
  for (const Former& f : former_)
    if (!f.taken) out.push_back(f.id);
  return out;
}

void followTo(NorlStore& store, const std::string& accountId, Message& message,
              const IMAPLocation& at) {
  message.providerMessageId = at.id();
  store.save(message);
  // A message threaded by nothing but its location finds its conversation by the new one when it
  // is taken in again (restored after being flagged \Deleted).
  if (!message.messageIdHeader && message.references.empty())
    store.setValue(message.conversationId,
                   MailIndex::threadKey(accountId, message.providerMessageId));
}

ICloudMailProvider::InboxMap ICloudMailProvider::follow(
    Session& s, const std::string& mailbox, const std::string& key, const IMAPSelectInfo& info,
    NorlStore& store, const InboxMap& old, const std::vector<std::string>& more,
    std::vector<std::string>& lost,
    const std::function<void(const std::vector<uint32_t>&)>& refusedRun,
    const FormerName& formerName) {
  InboxMap out;
  // The mapped messages of another UIDVALIDITY.
  FormerMessages former;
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
        if ((location.mailbox != mailbox && !(formerName && formerName(location))) ||
            !location.validity || !location.uid)
          continue;
        // Its location, not the map's key: a run that stopped after moving messages to their
        // new UIDs did not save the map.
        if (*location.validity == info.uidValidity && location.mailbox == mailbox) {
          out.assign(*location.uid, message->id);
          continue;
        }
        if (*location.validity != info.uidValidity) former.add(message->id, identityOf(*message));
      }
    }
    store.dropCachedPages();
  }
  if (former.empty()) return out;

  // The mailbox's messages a run at a time, each taken by the first message of the old
  // UIDVALIDITY it is the same as. Each run's finds are stored with how far the mailbox was read
  // ("validity:last UID read"), so a connection cut on the way loses one run at most: the next try
  // takes up where this one stopped (those found already lie at their new UIDs). A run the link
  // failed on is marked (":failed"): failing again, it is passed over.
  const std::string progressKey = followKey(key, accountId_);
  uint32_t read = 0;
  bool failedBefore = false;
  if (const auto progress = store.value(progressKey)) {
    const size_t colon = progress->find(':');
    const size_t mark = progress->find(':', colon == std::string::npos ? colon : colon + 1);
    if (colon != std::string::npos && parseUInt32(progress->substr(0, colon)) == info.uidValidity) {
      read = parseUInt32(progress->substr(colon + 1, mark == std::string::npos ? std::string::npos
                                                                               : mark - colon - 1))
                 .value_or(0);
      failedBefore = mark != std::string::npos && progress->substr(mark + 1) == "failed";
    }
  }
  auto progressText = [&](uint32_t last) {
    return std::to_string(info.uidValidity) + ":" + std::to_string(last);
  };
  size_t foundCount = 0;
  std::vector<uint32_t> uids = s.client.uidSearch("ALL");
  std::erase_if(uids, [&](uint32_t uid) { return uid <= read || out.contains(uid); });
  for (const auto& run : IMAPClient::uidRuns(std::move(uids), kIdentityBatch)) {
    std::vector<std::pair<uint32_t, std::string>> found;
    std::set<uint32_t> taken;
    // A message the server cannot give is not found here: the caller counts it with the messages
    // that could not be read, and it is looked for among the stored ones when it is read alone.
    std::vector<uint32_t> refused;
    std::vector<IMAPFetch> fetched;
    try {
      fetched = fetchAround(s.client, run, kIdentityItems, refused);
    } catch (const std::exception& e) {
      if (!asIMAPOrProvider(e)) throw;
      if (!failedBefore) {
        store.setValue(progressText(read) + ":failed", progressKey);
        throw;
      }
      // The link failed on this run twice: one of its messages fails every try the same way. The
      // run is passed over as the server's refusals are, and the next try goes on after it.
      refusedRun(run);
      store.setValue(progressText(run.back()), progressKey);
      throw;
    }
    for (const auto& f : fetched) {
      const auto uid = f.uid();
      const auto identity = identityOf(f);
      if (!uid || !identity || !std::binary_search(run.begin(), run.end(), *uid) ||
          !taken.insert(*uid).second)
        continue;
      if (const std::string* id = former.take(*identity)) found.emplace_back(*uid, *id);
    }
    if (!refused.empty()) refusedRun(refused);
    store.transaction([&] {
      for (const auto& [uid, id] : found) {
        auto message = store.get<Message>(id);
        if (!message) continue;
        followTo(store, accountId_, *message, IMAPLocation{mailbox, info.uidValidity, uid});
        out.assign(uid, message->id);
      }
      store.setValue(progressText(run.back()), progressKey);
    });
    read = run.back();
    failedBefore = false;
    foundCount += found.size();
  }
  if (store.value(progressKey)) store.removeValue(progressKey);
  for (auto& id : former.untaken()) lost.push_back(std::move(id));
  Log::mail.info("%{public}s has a new UIDVALIDITY: %{public}s of %{public}s messages found again",
                 mailbox, foundCount, former.size());
  return out;
}

}  // namespace norl::imap
