// The plan of a sync: the batches its new messages are written in.
#include <algorithm>

#include "core/util/Log.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/ICloudShared.h"
#include "providers/imap/ICloudSyncShared.h"
#include "providers/mime/MIMEHeaders.h"
#include "providers/mime/MailEnvelope.h"

namespace norl::imap {
namespace {

// Arrival dates asked for in one command when a sync is planned in batches.
constexpr size_t kDateBatch = 2000;

}  // namespace

void ICloudMailProvider::reselect(Session& s, const std::string& mailbox,
                                  const IMAPSelectInfo& info) {
  // UIDs of another validity name other messages.
  if (s.select(mailbox).uidValidity != info.uidValidity) {
    Log::mail.info("iCloud UIDVALIDITY changed during a sync, full resync needed");
    throw ProviderError::cursorExpired();
  }
}

std::vector<ICloudMailProvider::Batch> ICloudMailProvider::plan(
    Session& s, const std::vector<uint32_t>& inbox, const IMAPSelectInfo& inboxInfo,
    const std::vector<uint32_t>& sent, const IMAPSelectInfo& sentInfo, IngestRun& run,
    const std::map<uint32_t, int64_t>& bodySizes,
    const std::function<void(const char*, const std::vector<uint32_t>&)>& linkFailed) {
  const size_t size = std::max<size_t>(ingestBatch, 1);
  const size_t budget = std::max<size_t>(syncBodyBytes / 2, 1);
  auto bytesOf = [&](uint32_t uid) -> size_t {
    const auto it = bodySizes.find(uid);
    return it == bodySizes.end() ? 0 : static_cast<size_t>(std::max<int64_t>(it->second, 0));
  };
  // Messages in the order given cut into batches of at most size messages and budget bytes of
  // sources (a larger source alone).
  auto cut = [&](const std::vector<std::pair<uint32_t, bool>>& messages) {
    std::vector<Batch> out;
    size_t count = 0, bytes = 0;
    for (const auto& [uid, isSent] : messages) {
      const size_t n = isSent ? 0 : bytesOf(uid);
      if (out.empty() || (count > 0 && (count >= size || bytes + n > budget))) {
        out.emplace_back();
        count = 0;
        bytes = 0;
      }
      (isSent ? out.back().sent : out.back().inbox).push_back(uid);
      ++count;
      bytes += n;
    }
    for (Batch& b : out) {
      std::sort(b.inbox.begin(), b.inbox.end());
      std::sort(b.sent.begin(), b.sent.end());
    }
    return out;
  };
  size_t inboxBytes = 0;
  for (uint32_t uid : inbox) inboxBytes += bytesOf(uid);
  if (inbox.size() + sent.size() <= size && inboxBytes <= budget) return {Batch{inbox, sent}};
  // One mailbox alone arrives in UID order, and without inbox mail no other sender can carry the
  // owner's Message-IDs: nothing need be asked first.
  if (inbox.empty() || sent.empty()) {
    const bool isSent = inbox.empty();
    std::vector<std::pair<uint32_t, bool>> messages;
    for (uint32_t uid : isSent ? sent : inbox) messages.emplace_back(uid, isSent);
    return cut(messages);
  }
  // Each message by its arrival (the server's internal date; its UID order where the server
  // gives none), both mailboxes merged, then cut into batches.
  struct Arrival {
    Date at;
    bool sent;
    uint32_t uid;
  };
  std::vector<Arrival> arrivals;
  arrivals.reserve(inbox.size() + sent.size());
  auto dates = [&](const std::vector<uint32_t>& uids, bool isSent) {
    if (uids.empty()) return;
    reselect(s, isSent ? s.boxes.sent : s.boxes.inbox, isSent ? sentInfo : inboxInfo);
    Date last{};
    for (const auto& part : IMAPClient::uidRuns(uids, kDateBatch)) {
      // The owner's copies in Sent claim their Message-IDs for the whole sync.
      const char* items = isSent ? kIdentityItems : "(UID INTERNALDATE)";
      std::map<uint32_t, Date> at;
      // One the server cannot give arrives with the message before it; its headers are asked
      // for again with its batch, which passes over what the server cannot give.
      std::vector<uint32_t> refused;
      std::vector<IMAPFetch> fetched;
      try {
        fetched = fetchAround(s.client, part, items, refused);
      } catch (const std::exception& e) {
        if (asIMAPOrProvider(e)) linkFailed(isSent ? "sent" : "inbox", part);
        throw;
      }
      for (const auto& f : fetched) {
        const auto uid = f.uid();
        if (!uid) continue;
        if (auto date = f.internalDate()) at[*uid] = *date;
        if (!isSent) continue;
        const IMAPValue* v = f.item(kIdentityItem);
        if (!v || !v->data()) continue;
        SyncedMessage copy;
        copy.envelope = mime::MailEnvelope(mime::MIMEHeaders::parseBytes(*v->data()));
        if (!copy.envelope.messageId) continue;
        // Dated as ingest dates it.
        copy.date =
            copy.envelope.date ? *copy.envelope.date : f.internalDate().value_or(clock_.now());
        copy.isFromMe = true;
        const std::string id = *copy.envelope.messageId;
        run.ownersIds.emplace(id, std::move(copy));
      }
      for (uint32_t uid : part) {
        if (auto it = at.find(uid); it != at.end()) last = it->second;
        arrivals.push_back({last, isSent, uid});
      }
    }
  };
  // The mailbox selected already goes first.
  if (s.selected && s.selected->first == s.boxes.sent) {
    dates(sent, true);
    dates(inbox, false);
  } else {
    dates(inbox, false);
    dates(sent, true);
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
  std::vector<std::pair<uint32_t, bool>> messages;
  messages.reserve(arrivals.size());
  for (const Arrival& a : arrivals) messages.emplace_back(a.uid, a.sent);
  return cut(messages);
}

}  // namespace norl::imap
