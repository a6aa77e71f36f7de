// Sync of new mail: the inbox and the sent mailbox above the cursor, the inbox refresh of read
// state and membership, and the inbox map.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "core/store/NorlStore.h"
#include "core/util/Json.h"
#include "core/util/JsonFields.h"
#include "core/util/Log.h"
#include "core/util/Memory.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/ICloudShared.h"
#include "providers/mime/MIMEHeaders.h"
#include "providers/mime/MailDate.h"
#include "providers/mime/MailEnvelope.h"
#include "providers/mime/TextRules.h"
#include "providers/support/ConversationWriter.h"
#include "providers/support/IngestBatch.h"
#include "providers/support/MailIndex.h"

namespace norl::imap {
namespace {

constexpr size_t kHeaderBatch = 100;
constexpr size_t kBodyBatch = 20;
// Arrival dates asked for in one command when a sync is planned in batches.
constexpr size_t kDateBatch = 2000;
// Mapped messages, and then conversations, whose rows the inbox refresh reads in one read
// transaction of the store: the pages read for them are held until the run is done, up to 2 MB
// at 2,000.
constexpr size_t kRefreshReads = 500;
// Mapped messages whose flags are fetched when the refresh's searches say none is left.
constexpr size_t kRefreshCheck = 50;

constexpr const char* kHeaderItems = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";

// A failure of one command that the server answered (NO or BAD) while the connection stays: the
// messages it named are passed over and the rest of the work goes on.
bool refusedOnly(const std::exception& e, const IMAPClient& client) {
  const auto* imap = dynamic_cast<const IMAPError*>(&e);
  return imap && !client.ended() &&
         (imap->code() == IMAPError::Case::no || imap->code() == IMAPError::Case::bad);
}

// The FETCH answers for the UIDs; a command the server refuses is asked again in halves, so that
// one message it cannot give costs only itself (at a few more commands). The UIDs refused alone
// go to refused; any other failure is raised.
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

// A failure of the server or of the link to it, as opposed to one of the store.
bool asIMAPOrProvider(const std::exception& e) {
  return dynamic_cast<const IMAPError*>(&e) || dynamic_cast<const ProviderError*>(&e);
}
// Messages whose identifying fields one command asks for when the inbox is matched again.
constexpr size_t kIdentityBatch = 500;

// Where the matching of a mailbox's stored messages to a new UIDVALIDITY keeps its progress.
std::string followKey(std::string_view box, std::string_view accountId) {
  return box == "inbox" ? "imap.follow:" + std::string(accountId)
                        : "imap.follow." + std::string(box) + ":" + std::string(accountId);
}

// The UID sets of the commands fetchHeaders sends for these UIDs.
std::vector<std::string> headerSets(const std::vector<uint32_t>& uids) {
  std::vector<std::string> out;
  for (const auto& run : IMAPClient::uidRuns(uids, kHeaderBatch))
    out.push_back(IMAPClient::uidSet(run));
  return out;
}

struct ConversationFlags {
  bool unread = false;
  bool archived = false;
  bool lastFromMe = false;
  int64_t messageCount = 0;
};

// unread, archived, lastFromMe and messageCount of a conversation's stored text, each read as
// decoding the conversation reads it; none unless the text is JSON and each of the four reads.
// Only these members are looked at: the refresh reads every conversation of the inbox.
std::optional<ConversationFlags> readConversationFlags(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kKeys = {"unread", "archived", "lastFromMe",
                                                            "messageCount"};
  std::array<std::optional<std::string_view>, 4> values;
  if (!json_detail::memberTexts(text, kKeys, values)) return std::nullopt;
  for (const auto& v : values)
    if (!v) return std::nullopt;
  // The values as written are nearly always these plain forms; anything else is decoded in full.
  auto decoded = [](std::string_view value, auto& out) {
    using T = std::decay_t<decltype(out)>;
    if constexpr (std::is_same_v<T, bool>) {
      if (value == "true" || value == "false") {
        out = value == "true";
        return;
      }
    } else {
      const bool plain =
          !value.empty() && value.size() <= 18 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (plain &&
          std::from_chars(value.data(), value.data() + value.size(), out).ec == std::errc())
        return;
    }
    json_detail::decode(nlohmann::json::parse(value), out);
  };
  try {
    ConversationFlags out;
    decoded(*values[0], out.unread);
    decoded(*values[1], out.archived);
    decoded(*values[2], out.lastFromMe);
    decoded(*values[3], out.messageCount);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// Makes count batches on a thread of its own (make(i, reads)) while the calling thread writes the
// one made before (write(batch, reads, written)): one batch is written while the next is made,
// and the one after is begun only once that one is taken, so at most two are held. written is
// what the last write noted, for the writer to compare with what the next batch's making read.
// idle() runs on the writing thread before it waits for a batch not made yet (not before one
// that is ready). An error of either side ends both and reaches the caller, as does stop (as a
// closed connection); the maker is waited for before this returns or throws.
template <class Reads, class Written, class Make, class Write, class Idle>
void writeWhileMaking(size_t count, Make&& make, Write&& write, Idle&& idle, std::stop_token stop) {
  using Made = std::invoke_result_t<Make&, size_t, Reads&>;
  struct Handover {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<Made> made;
    Reads reads;
    std::exception_ptr error;
  } h;
  std::jthread maker([&](std::stop_token quit) {
    try {
      for (size_t i = 0; i < count; ++i) {
        {
          std::unique_lock lock(h.mutex);
          if (!h.changed.wait(lock, quit, [&] { return !h.made; })) return;
        }
        Reads reads;
        Made made = make(i, reads);
        std::lock_guard lock(h.mutex);
        h.made.emplace(std::move(made));
        h.reads = std::move(reads);
        h.changed.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(h.mutex);
      h.error = std::current_exception();
      h.changed.notify_all();
    }
  });
  Written written;
  for (size_t i = 0; i < count; ++i) {
    std::optional<Made> made;
    Reads reads;
    {
      std::unique_lock lock(h.mutex);
      if (!h.made && !h.error) {
        lock.unlock();
        idle();
        lock.lock();
      }
      if (!h.changed.wait(lock, stop, [&] { return h.made || h.error; })) throw IMAPError::closed();
      if (!h.made) std::rethrow_exception(h.error);
      made = std::move(h.made);
      h.made.reset();
      reads = std::move(h.reads);
      h.changed.notify_all();
    }
    write(*made, reads, written);
  }
}

}  // namespace

std::optional<MessageIdentity> identityOf(const IMAPFetch& fetch) {
  const IMAPValue* v = fetch.item(kIdentityItem);
  if (!v || !v->data()) return std::nullopt;
  const mime::MailEnvelope envelope(mime::MIMEHeaders::parseBytes(*v->data()));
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

std::vector<std::string> ICloudMailProvider::storedKeys(std::string_view accountId) {
  const std::string id(accountId);
  return {"imap.user:" + id,       "imap.inbox:" + id,     "imap.deleted:" + id,
          "imap.unreadable:" + id, followKey("inbox", id), followKey("sent", id)};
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
    auto part = client.uidFetch(IMAPClient::uidSet(run), kHeaderItems);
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
  const auto due = unreadable.due(key, now);
  if (due.empty() || s.client.ended()) return;
  reselect(s, mailbox, info);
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

std::vector<std::vector<uint32_t>> ICloudMailProvider::refreshRuns(const InboxMap& map,
                                                                   size_t batch) {
  std::vector<std::vector<uint32_t>> out;
  for (size_t at = 0; at < map.size();) {
    std::vector<uint32_t> uids;
    UIDSetLength length;
    for (; at < map.size() && uids.size() < std::max<size_t>(batch, 1); ++at) {
      const uint32_t uid = map.uidAt(at);
      if (length.with(uid) > IMAPClient::kMaxSetBytes && !uids.empty()) break;
      length.add(uid);
      uids.push_back(uid);
    }
    out.push_back(std::move(uids));
  }
  return out;
}

ICloudMailProvider::InboxFlags ICloudMailProvider::inboxFlags(IMAPClient& client,
                                                              const InboxMap& map,
                                                              uint32_t exists) {
  InboxFlags out;
  out.present.reserve(map.size());
  // Two searches a run of the mapped messages at a time: which are not flagged \Deleted (moved
  // away by a client whose server cannot move, or deleted elsewhere), and which of those are
  // unread. The server answers them from its index; the flags of every message fetched one
  // answer each took it, and us, tens of milliseconds at 20,000 messages, on the sync's path.
  for (const auto& uids : refreshRuns(map, refreshBatch)) {
    const std::string set = IMAPClient::uidSet(uids);
    const std::vector<uint32_t> present = client.uidSearch("UID " + set + " UNDELETED");
    const std::vector<uint32_t> unread = client.uidSearch("UID " + set + " UNSEEN UNDELETED");
    // Only the UIDs asked about count, each once, whatever else an answer names.
    size_t found = 0;
    for (uint32_t uid : uids)
      if (std::binary_search(present.begin(), present.end(), uid)) {
        out.present.emplace_back(uid, std::binary_search(unread.begin(), unread.end(), uid));
        ++found;
      }
    // Of those gone, which are only flagged \Deleted (and may be restored).
    if (found < uids.size()) {
      const std::vector<uint32_t> flagged = client.uidSearch("UID " + set + " DELETED");
      for (uint32_t uid : uids)
        if (std::binary_search(flagged.begin(), flagged.end(), uid)) out.deleted.push_back(uid);
    }
  }
  // Searches that say no mapped message is left while the mailbox still holds messages would
  // archive the whole inbox: they are checked against the mailbox itself first. The newest
  // mapped messages' flags are fetched; one there and not deleted means the answers were wrong.
  if (out.present.empty() && map.size() > 0 && exists > 0) {
    std::vector<uint32_t> newest;
    for (size_t i = map.size(); i > 0 && newest.size() < kRefreshCheck; --i)
      newest.push_back(map.uidAt(i - 1));
    for (const auto& f : client.uidFetch(IMAPClient::uidSet(newest), "(UID FLAGS)")) {
      const auto flags = f.flags();
      if (std::none_of(flags.begin(), flags.end(), [](const std::string& flag) {
            return mime::detail::lower(flag) == "\\deleted";
          }))
        throw IMAPError::protocolError(
            "the server's search answers disagree with its mailbox; the inbox is left as it is");
    }
  }
  return out;
}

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

void ICloudMailProvider::refreshInbox(const InboxFlags& server, NorlStore& store, InboxMap& map,
                                      const std::vector<std::string>& lost) {
  struct Wanted {
    bool inInbox = false;
    bool unread = false;
  };
  // Conversations in the order their first mapped message came, which is about the order they
  // were stored in: read in that order, neighbours share the pages read for them.
  std::vector<std::pair<std::string, Wanted>> touched;
  // Where each conversation is in touched: slots of indices into it, open addressing, at most
  // half full. A map keyed by copies of the ids took about 190 bytes a conversation.
  constexpr uint32_t kFree = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> slots(std::bit_ceil(std::max<size_t>((map.size() + lost.size()) * 2, 16)),
                              kFree);
  auto touch = [&](const std::string& id) -> Wanted& {
    const size_t mask = slots.size() - 1;
    for (size_t at = std::hash<std::string_view>{}(id)&mask;; at = (at + 1) & mask) {
      if (slots[at] == kFree) {
        slots[at] = static_cast<uint32_t>(touched.size());
        return touched.emplace_back(id, Wanted{}).second;
      }
      if (touched[slots[at]].first == id) return touched[slots[at]].second;
    }
  };
  // Gone from the inbox as an unmapped message: its location is lost as a mapped one's is.
  for (const std::string& id : lost)
    if (auto message = store.get<Message>(id)) {
      message->providerMessageId = "||";
      store.save(*message);
      touch(message->conversationId);
    }
  // The UIDs whose entries go, taken out in one pass after the walk.
  std::vector<uint32_t> gone;
  const size_t count = map.size();
  for (size_t next = 0; next < count;) {
    std::vector<uint32_t> uids;
    for (size_t at = next; at < count && uids.size() < kRefreshReads; ++at)
      uids.push_back(map.uidAt(at));
    // Only each message's conversation is needed while it stays: its document is not read. The
    // run's parents are read in one read transaction of the store.
    std::vector<std::vector<std::string>> parents;
    parents.reserve(uids.size());
    {
      const auto scope = store.readScope();
      for (size_t at = next; parents.size() < uids.size(); ++at)
        parents.push_back(store.parentIds(Message::kind, {map.idAt(at)}));
    }
    for (size_t i = 0; i < uids.size(); ++i, ++next) {
      const uint32_t uid = uids[i];
      const auto& parent = parents[i];
      if (parent.empty()) {
        gone.push_back(uid);
        continue;
      }
      Wanted& w = touch(parent.front());
      const auto found = std::lower_bound(server.present.begin(), server.present.end(), uid,
                                          [](const auto& p, uint32_t u) { return p.first < u; });
      if (found != server.present.end() && found->first == uid) {
        w.inInbox = true;
        w.unread = w.unread || found->second;
        continue;
      }
      // Moved or expunged elsewhere: the location is lost, and bodies find it by Message-ID. One
      // flagged \Deleted is still where it was, and is found there again if restored.
      if (std::binary_search(server.deleted.begin(), server.deleted.end(), uid)) {
        gone.push_back(uid);
        continue;
      }
      if (auto message = store.get<Message>(map.idAt(next))) {
        message->providerMessageId = "||";
        store.save(*message);
      }
      gone.push_back(uid);
    }
    // Each mapped message's row is read once: the pages the read connection kept of them would
    // otherwise fill its cache (up to 32 MB), held for nothing until the sync ends. Freed, they
    // serve the next run's reads (the sync hands memory back to the system after the refresh).
    store.dropCachedPages();
  }
  map.eraseAll(std::move(gone));
  std::vector<uint32_t>().swap(slots);
  // Of each conversation only the four members the decision needs are read, straight from its
  // stored text, a run at a time: it is decoded only when it changes.
  for (auto it = touched.begin(); it != touched.end();) {
    std::vector<std::string> ids;
    for (auto at = it; at != touched.end() && ids.size() < kRefreshReads; ++at)
      ids.push_back(at->first);
    std::vector<std::optional<ConversationFlags>> flags(ids.size());
    {
      const auto scope = store.readScope();
      store.eachDocumentData(Conversation::kind, ids, [&](size_t i, std::string_view data) {
        flags[i] = readConversationFlags(data);
      });
    }
    for (size_t i = 0; i < ids.size(); ++i, ++it) {
      const Wanted& w = it->second;
      const auto& stored = flags[i];
      // Not a conversation that decodes: left alone.
      if (!stored) continue;
      bool unread = stored->unread;
      bool archived = stored->archived;
      if (w.inInbox) {
        unread = w.unread;
        archived = false;
      } else {
        archived = (stored->lastFromMe && stored->messageCount == 1) ? stored->archived : true;
      }
      if (unread == stored->unread && archived == stored->archived) continue;
      store.update<Conversation>(it->first, [&](Conversation& conversation) {
        conversation.unread = unread;
        conversation.archived = archived;
      });
    }
    // So would the pages of every conversation of the inbox.
    store.dropCachedPages();
  }
}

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
    const std::map<uint32_t, int64_t>& bodySizes) {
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
      for (const auto& f : fetchAround(s.client, part, items, refused)) {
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
  // refuses is not found again. Inside the sync's window it is taken in again as new mail; an
  // older one is counted with the messages that could not be read, so the owner learns of it and
  // it is tried again.
  auto unreadableOutside = [&](const char* key, const IMAPSelectInfo& info,
                               const std::vector<uint32_t>& window) {
    return [&, key](const std::vector<uint32_t>& refused) {
      std::vector<uint32_t> outside;
      for (uint32_t uid : refused)
        if (std::find(window.begin(), window.end(), uid) == window.end()) outside.push_back(uid);
      if (!outside.empty()) unreadableFailed(key, info.uidValidity, outside, false);
    };
  };
  size_t givenUp = 0;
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
        const IMAPSelectInfo sentInfo = s.select(s.boxes.sent);
        const auto previousSent = box("sent");
        uint32_t sentHighest = 0;
        auto [sentUIDs, sentFirst] =
            newUIDs(s.client, sentInfo, previousSent, sentDays, sentLimit, sentHighest);
        next.boxes["sent"] = {sentInfo.uidValidity, lastOf(sentUIDs, previousSent, sentHighest),
                              sentFirst};
        // A full sync after Sent got a new UIDVALIDITY (the stored cursor still names the old
        // one) finds the stored sent messages again at their new UIDs: taken in again, one
        // without a Message-ID would be stored twice, and those outside the window would keep
        // locations that name other messages now.
        if (!previousSent && account.syncCursor)
          if (const auto stored = IMAPCursor::parse(*account.syncCursor))
            if (const auto it = stored->boxes.find("sent");
                it != stored->boxes.end() && it->second.validity != sentInfo.uidValidity) {
              const auto stale = staleLocations(store, s.boxes.sent, sentInfo.uidValidity);
              std::vector<std::string> lostSent;
              const InboxMap found =
                  stale.empty() ? InboxMap{}
                                : follow(s, s.boxes.sent, "sent", sentInfo, store, {}, stale,
                                         lostSent, unreadableOutside("sent", sentInfo, sentUIDs));
              std::erase_if(sentUIDs, [&](uint32_t uid) { return found.contains(uid); });
            }
        unreadable.validate("sent", sentInfo.uidValidity);
        std::erase_if(sentUIDs, [&](uint32_t uid) { return unreadable.skipsHeaders("sent", uid); });

        const IMAPSelectInfo inboxInfo = s.select(s.boxes.inbox);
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
        if (!previousInbox && (!inboxMap.empty() || !formerlyWatched.empty())) {
          inboxMap = follow(s, s.boxes.inbox, "inbox", inboxInfo, store, inboxMap, formerlyWatched,
                            lost, unreadableOutside("inbox", inboxInfo, inboxUIDs));
          std::vector<std::string>().swap(formerlyWatched);
          // Those found again are stored: taken in again, one without a Message-ID would be
          // stored twice.
          std::erase_if(inboxUIDs, [&](uint32_t uid) { return inboxMap.contains(uid); });
        }
        // The ids of the watched messages that are stored.
        InboxMap watchedIds;
        if (previousInbox || !inboxMap.empty() || !lost.empty()) {
          inboxFlagsNow = inboxFlags(s.client, inboxMap, inboxInfo.exists);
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
          try {
            for (const auto& part : IMAPClient::uidRuns(uids, kHeaderBatch))
              for (const auto& f : s.client.uidFetch(IMAPClient::uidSet(part), "(UID RFC822.SIZE)"))
                if (auto uid = f.uid(); uid && withBody.count(*uid))
                  if (auto size = f.size()) bodySizes[*uid] = *size;
          } catch (const std::exception& e) {
            // Without them the batches are cut by count alone.
            if (!refusedOnly(e, s.client)) throw;
          }
        }
        IngestRun run;
        const auto batches = plan(s, inboxUIDs, inboxInfo, sentUIDs, sentInfo, run, bodySizes);
        run.more = batches.size() > 1;
        const std::map<uint32_t, mime::Bytes> noBodies;
        // The headers of a batch, asked before the batch before it is threaded and written when
        // they come from the mailbox selected now: the server prepares its answers meanwhile.
        std::optional<IMAPClient::SentFetches> ahead;
        auto sendAhead = [&](const Batch& b) {
          if (!s.selected) return;
          const std::string& selected = s.selected->first;
          if (b.sent.empty() && !b.inbox.empty() && selected == s.boxes.inbox)
            ahead = s.client.sendFetches(headerSets(b.inbox), kHeaderItems);
          else if (b.inbox.empty() && !b.sent.empty() && selected == s.boxes.sent)
            ahead = s.client.sendFetches(headerSets(b.sent), kHeaderItems);
        };
        // The first batch's too, before the refresh's work in the store: a server's first read
        // of message text in a session can take most of a second.
        if (inboxFlagsNow) {
          sendAhead(batches.front());
          refreshInbox(*inboxFlagsNow, store, inboxMap, lost);
          inboxFlagsNow.reset();
          store.dropCachedPages();
        }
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

        store.update<Account>(accountId_, [&](Account& a) { a.syncCursor = next.string(); });

        // The messages passed over, now that the cursor is past them: a connection they end
        // loses nothing of the rest.
        unreadableChanged = true;
        if (!stop.stop_requested()) {
          const size_t mapped = inboxMap.size();
          retryUnreadable(s, account, store, inboxMap, unreadable, "inbox", inboxInfo, stop);
          retryUnreadable(s, account, store, inboxMap, unreadable, "sent", sentInfo, stop);
          if (inboxMap.size() != mapped) saveInboxMap(inboxMap, store);
        }
        saveUnreadable(unreadable, store);
        givenUp = unreadable.givenUp();
      },
      stop);
  // What the map's text and the session's end freed, on a thread of its own: the sync's end
  // need not wait for it. It touches nothing of the store.
  if (refreshed) std::thread([] { returnFreeMemory(); }).detach();
  // Everything else is taken in; the owner learns why some mail is missing.
  if (givenUp > 0)
    throw ProviderError::failed(givenUp == 1 ? "1 message on the server could not be read"
                                             : std::to_string(givenUp) +
                                                   " messages on the server could not be read");
}

}  // namespace norl::imap
