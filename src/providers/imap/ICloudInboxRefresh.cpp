// The inbox refresh: the server's read state and membership of the mapped messages, and what
// they change in the store.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <type_traits>

#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"
#include "core/sync/PendingChanges.h"
#include "core/util/Json.h"
#include "core/util/JsonFields.h"
#include "core/util/Log.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/ICloudShared.h"
#include "providers/imap/ICloudSyncShared.h"
#include "providers/mime/TextRules.h"

namespace norl::imap {
namespace {

// Message-IDs one search of the trash asks for, joined with OR: short enough for any server's
// line limit with long ids.
constexpr size_t kTrashSearchIds = 16;

// The newest UID of the selected mailbox that holds each wanted message (same Message-ID and, when
// it has one, the same sender), among the UIDs from `from` on (all when none), by message id.
std::map<std::string, uint32_t> findByMessageIds(IMAPClient& client,
                                                 const std::vector<Message>& wanted,
                                                 std::optional<uint32_t> from) {
  std::map<std::string, uint32_t> out;
  for (size_t at = 0; at < wanted.size(); at += kTrashSearchIds) {
    const size_t end = std::min(wanted.size(), at + kTrashSearchIds);
    // "OR a OR b c", each a Message-ID alone: the keys that apply to all (a charset first, the
    // UIDs, not flagged \Deleted) stand outside it, else OR would take one of them as its second.
    std::vector<IMAPArg> criteria;
    bool literal = false;
    if (from) criteria.push_back(IMAPArg::raw("UID " + std::to_string(*from) + ":*"));
    for (size_t i = at; i < end; ++i) {
      if (i + 1 < end) criteria.push_back(IMAPArg::raw("OR"));
      criteria.push_back(IMAPArg::raw("HEADER Message-ID"));
      criteria.push_back(IMAPClient::astring(*wanted[i].messageIdHeader));
      literal = literal || criteria.back().kind == IMAPArg::Kind::literal;
    }
    criteria.push_back(IMAPArg::raw("UNDELETED"));
    if (literal) criteria.insert(criteria.begin(), IMAPArg::raw("CHARSET UTF-8"));
    auto uids = client.uidSearch(criteria);
    // "n:*" holds the highest UID even below n.
    if (from) std::erase_if(uids, [&](uint32_t uid) { return uid < *from; });
    // Anyone can send under a Message-ID they saw: only the newest hits are read.
    if (uids.size() > kTrashSearchIds * 4)
      uids.erase(uids.begin(), uids.end() - static_cast<std::ptrdiff_t>(kTrashSearchIds * 4));
    std::vector<std::pair<uint32_t, MessageIdentity>> there;
    for (const auto& run : IMAPClient::uidRuns(uids, IMAPClient::kMaxExpand))
      for (const auto& f : client.uidFetch(IMAPClient::uidSet(run), kIdentityItems))
        if (const auto uid = f.uid())
          if (auto identity = identityOf(f)) there.emplace_back(*uid, std::move(*identity));
    for (size_t i = at; i < end; ++i) {
      const MessageIdentity stored = identityOf(wanted[i]);
      std::optional<uint32_t> found;
      for (const auto& [uid, identity] : there)
        if (identity.messageId == stored.messageId &&
            (stored.sender.empty() || identity.sender == stored.sender) && (!found || uid > *found))
          found = uid;
      if (found) out[wanted[i].id] = *found;
    }
  }
  return out;
}

// The number an "ITEM value " mark holds for the item.
std::optional<uint32_t> markItem(std::string_view mark, std::string_view item) {
  const std::string key = std::string(item) + " ";
  for (size_t at = mark.find(key); at != std::string_view::npos; at = mark.find(key, at + 1)) {
    if (at > 0 && mark[at - 1] != ' ') continue;
    const std::string_view rest = mark.substr(at + key.size());
    return parseUInt32(rest.substr(0, rest.find(' ')));
  }
  return std::nullopt;
}

// Mapped messages whose flags are fetched when the refresh's searches say none is left.
constexpr size_t kRefreshCheck = 50;

struct ConversationFlags {
  bool unread = false;
  bool archived = false;
  bool trashed = false;
  bool lastFromMe = false;
  int64_t messageCount = 0;
};

// unread, archived, trashed, lastFromMe and messageCount of a conversation's stored text, each
// read as decoding the conversation reads it; none unless the text is JSON and each of the five
// reads. Only these members are looked at: the refresh reads every conversation of the inbox.
std::optional<ConversationFlags> readConversationFlags(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kKeys = {"unread", "archived", "trashed",
                                                            "lastFromMe", "messageCount"};
  std::array<std::optional<std::string_view>, 5> values;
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
    decoded(*values[2], out.trashed);
    decoded(*values[3], out.lastFromMe);
    decoded(*values[4], out.messageCount);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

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
                                                              const InboxMap& map, uint32_t exists,
                                                              std::optional<uint64_t> changedTo) {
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
  if (changedTo) changedSince(client, map, *changedTo, out);
  return out;
}

void ICloudMailProvider::changedSince(IMAPClient& client, const InboxMap& map, uint64_t since,
                                      InboxFlags& out) {
  out.changedTo = since;
  std::vector<IMAPFetch> changed;
  try {
    changed =
        client.uidFetch("1:*", "(UID FLAGS MODSEQ) (CHANGEDSINCE " + std::to_string(since) + ")");
  } catch (const std::exception& e) {
    // The mark stays the selection's: a change landing meanwhile is taken for another device's,
    // which keeps the server's state, and the sync goes on.
    if (!refusedOnly(e, client)) throw;
    Log::mail.info("iCloud did not tell the inbox's changes since %{public}s: %{public}s",
                   std::to_string(since), std::string(e.what()));
    return;
  }
  for (const IMAPFetch& f : changed) {
    const auto uid = f.uid();
    const auto modseq = f.modseq();
    if (!uid || !f.item("FLAGS") || !modseq) continue;
    out.changedTo = std::max(*out.changedTo, *modseq);
    if (!map.contains(*uid)) continue;
    auto present = std::lower_bound(out.present.begin(), out.present.end(), *uid,
                                    [](const auto& p, uint32_t u) { return p.first < u; });
    const bool wasPresent = present != out.present.end() && present->first == *uid;
    auto deleted = std::lower_bound(out.deleted.begin(), out.deleted.end(), *uid);
    const bool wasDeleted = deleted != out.deleted.end() && *deleted == *uid;
    if (f.hasFlag("\\deleted")) {
      if (wasPresent) out.present.erase(present);
      if (!wasDeleted) out.deleted.insert(deleted, *uid);
      continue;
    }
    if (wasDeleted) out.deleted.erase(deleted);
    if (wasPresent)
      present->second = !f.hasFlag("\\seen");
    else
      out.present.insert(present, {*uid, !f.hasFlag("\\seen")});
  }
}

void ICloudMailProvider::refreshInbox(const InboxFlags& server, NorlStore& store, InboxMap& map,
                                      const std::string& inbox,
                                      const std::vector<std::string>& lost,
                                      std::vector<std::string>* left) {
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
      if (left) left->push_back(id);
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
      // One recorded elsewhere since (moved by Norl itself) keeps the place it has.
      if (auto message = store.get<Message>(map.idAt(next)); message && [&] {
            const IMAPLocation at = IMAPLocation::parse(message->providerMessageId);
            return at.mailbox == inbox && at.uid == uid;
          }()) {
        message->providerMessageId = "||";
        store.save(*message);
        if (left) left->push_back(message->id);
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
      bool trashed = stored->trashed;
      if (w.inInbox) {
        unread = w.unread;
        // In the inbox it is out of the trash too: another device put it back there, and a
        // change of the owner's that found it there since recorded it so.
        archived = false;
        trashed = false;
      } else {
        archived = (stored->lastFromMe && stored->messageCount == 1) ? stored->archived : true;
      }
      if (unread == stored->unread && archived == stored->archived && trashed == stored->trashed)
        continue;
      store.update<Conversation>(it->first, [&](Conversation& conversation) {
        conversation.unread = unread;
        conversation.archived = archived;
        conversation.trashed = trashed;
        // A change the owner made that the server has not taken yet stays as the owner left it.
        holdPendingChange(store, conversation);
      });
    }
    // So would the pages of every conversation of the inbox.
    store.dropCachedPages();
  }
}

void ICloudMailProvider::refreshPlaces(Session& s, NorlStore& store) {
  // "mailbox TAB status" a line: each mailbox's status as it was when its recorded messages were
  // last looked at.
  const std::string key = "imap.places:" + accountId_;
  std::map<std::string, std::string> marks;
  if (const auto text = store.value(key)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const size_t tab = line.find('\t');
      if (tab != std::string_view::npos)
        marks[std::string(line.substr(0, tab))] = std::string(line.substr(tab + 1));
    }
  }
  struct Changed {
    std::string mailbox;
    uint32_t validity = 0;
    std::string mark;
    std::optional<uint32_t> since;  // the UIDNEXT when last looked at, when messages came since
  };
  std::vector<Changed> changed;
  for (const std::string& mailbox : {s.boxes.archive, s.boxes.trash}) {
    if (!s.boxes.listed(mailbox) || mailbox == s.boxes.inbox) continue;
    IMAPCommandResult result;
    try {
      result = s.client.command({IMAPArg::raw("STATUS"), IMAPClient::astring(mailbox),
                                 IMAPArg::raw("(UIDVALIDITY UIDNEXT MESSAGES)")});
    } catch (const std::exception& e) {
      if (!refusedOnly(e, s.client)) throw;
      continue;
    }
    // Unchanged while no message came or went: UIDNEXT moves with each that comes, MESSAGES
    // falls with each that goes alone.
    std::string mark;
    std::optional<uint32_t> validity;
    for (const IMAPUntagged& u : result.untagged) {
      if (u.kind != "STATUS" || u.values.empty()) continue;
      const auto* items = u.values.back().list();
      if (!items) continue;
      for (size_t i = 0; i + 1 < items->size(); i += 2) {
        const auto name = (*items)[i].text();
        const auto value = (*items)[i + 1].text();
        if (!name || !value) continue;
        mark += mime::detail::upper(*name) + " " + *value + " ";
        if (mime::detail::upper(*name) == "UIDVALIDITY") validity = parseUInt32(*value);
      }
    }
    if (!validity || marks[mailbox] == mark) continue;
    std::optional<uint32_t> since;
    if (const auto before = markItem(marks[mailbox], "UIDVALIDITY"); before == validity)
      if (const auto next = markItem(marks[mailbox], "UIDNEXT"))
        if (const auto now = markItem(mark, "UIDNEXT"); now && *now > *next) since = next;
    changed.push_back({mailbox, *validity, std::move(mark), since});
  }
  if (changed.empty()) return;
  // The messages Norl recorded in those that changed, and those whose place a sync lost.
  std::map<std::string, std::vector<std::pair<uint32_t, std::string>>> recorded;
  std::vector<std::string> lost;
  const bool arrived =
      std::any_of(changed.begin(), changed.end(), [](const Changed& c) { return c.since; });
  eachLocation(store, accountId_, [&](const std::string& id, const IMAPLocation& at) {
    if (arrived && at.mailbox.empty()) lost.push_back(id);
    for (const auto& c : changed)
      if (at.uid && at.mailbox == c.mailbox && at.validity == c.validity)
        recorded[c.mailbox].emplace_back(*at.uid, id);
  });
  // Those gone from where they were recorded, with that mailbox.
  std::vector<std::pair<std::string, std::string>> gone;
  for (const auto& c : changed) {
    auto& there = recorded[c.mailbox];
    if (!there.empty()) {
      const auto info = selectIfThere(s, c.mailbox);
      // Looked at again by the next sync.
      if (!info || info->uidValidity != c.validity) continue;
      std::sort(there.begin(), there.end());
      std::vector<uint32_t> uids;
      for (const auto& [uid, id] : there) uids.push_back(uid);
      std::set<uint32_t> present;
      for (const auto& run : IMAPClient::uidRuns(uids, IMAPClient::kMaxExpand))
        for (uint32_t uid : s.client.uidSearch("UID " + IMAPClient::uidSet(run) + " UNDELETED"))
          present.insert(uid);
      bool waiting = false;
      for (const auto& [uid, id] : there) {
        if (present.count(uid)) continue;
        // One with a change of the owner's waiting is left to that change, which looks for it
        // where it went (and tells the owner when it must); looked at again by the next sync.
        const auto message = store.get<Message>(id);
        if (message && store.get<PendingMailChange>(message->conversationId)) {
          waiting = true;
          continue;
        }
        gone.emplace_back(id, c.mailbox);
      }
      if (waiting) continue;
    }
    marks[c.mailbox] = c.mark;
  }
  // Each is looked for in the other of the two (moved between Archive and the trash); found
  // nowhere there, its place is lost, as the inbox refresh loses that of one moved out of the
  // inbox (the inbox's new mail finds one moved back there). Its conversation shows where it is.
  for (const auto& [id, left] : gone) {
    const auto message = store.get<Message>(id);
    if (!message) continue;
    const std::string other = left == s.boxes.archive ? s.boxes.trash : s.boxes.archive;
    std::string now = "||";
    if (s.boxes.listed(other))
      if (const auto info = selectIfThere(s, other))
        if (const auto uid = findByMessageId(s.client, *message))
          now = IMAPLocation{other, info->uidValidity, *uid}.id();
    const auto before = store.children<Message>(message->conversationId);
    (void)store.update<Message>(id, [&](Message& m) {
      if (IMAPLocation::parse(m.providerMessageId).mailbox == left) m.providerMessageId = now;
    });
    (void)showWhereFound(message->conversationId, before, s, store);
  }
  // One whose place a sync lost, moved since by another device into one of the two, is looked
  // for among the messages that came there since it was last looked at: else Norl would go on
  // showing it where it was lost while the server has it there. (One moved back to the inbox is
  // found by the inbox's new mail.) One with a change of the owner's waiting is left to it.
  std::vector<Message> wanted;
  for (const auto& id : lost)
    if (auto m = store.get<Message>(id);
        m && m->messageIdHeader && IMAPLocation::parse(m->providerMessageId).mailbox.empty() &&
        !store.get<PendingMailChange>(m->conversationId))
      wanted.push_back(std::move(*m));
  for (const auto& c : changed) {
    if (wanted.empty()) break;
    if (!c.since) continue;
    const auto info = selectIfThere(s, c.mailbox);
    if (!info || info->uidValidity != c.validity) continue;
    const auto found = findByMessageIds(s.client, wanted, c.since);
    std::erase_if(wanted, [&](const Message& m) {
      const auto uid = found.find(m.id);
      if (uid == found.end()) return false;
      const std::string place = IMAPLocation{c.mailbox, c.validity, uid->second}.id();
      const auto before = store.children<Message>(m.conversationId);
      (void)store.update<Message>(m.id, [&](Message& now) {
        if (IMAPLocation::parse(now.providerMessageId).mailbox.empty())
          now.providerMessageId = place;
      });
      (void)showWhereFound(m.conversationId, before, s, store);
      return true;
    });
  }
  std::string text;
  for (const auto& [mailbox, mark] : marks)
    if (!mark.empty()) text += mailbox + "\t" + mark + "\n";
  store.setValue(text, key);
}

void ICloudMailProvider::followIntoTrash(Session& s, NorlStore& store,
                                         const std::vector<std::string>& left) {
  if (left.empty() || !s.boxes.listed(s.boxes.trash)) return;
  // One whose conversation has a change of the owner's on its way is left to that change, which
  // looks for it where it went (and tells the owner when it must).
  std::vector<Message> wanted;
  for (const auto& id : left)
    if (auto m = store.get<Message>(id);
        m && m->messageIdHeader && IMAPLocation::parse(m->providerMessageId).mailbox.empty() &&
        !store.get<PendingMailChange>(m->conversationId))
      wanted.push_back(std::move(*m));
  if (wanted.empty()) return;
  const auto info = selectIfThere(s, s.boxes.trash);
  if (!info) return;
  std::set<std::string> conversations;
  const auto found = findByMessageIds(s.client, wanted, std::nullopt);
  for (const auto& m : wanted) {
    const auto uid = found.find(m.id);
    if (uid == found.end()) continue;
    const std::string place = IMAPLocation{s.boxes.trash, info->uidValidity, uid->second}.id();
    (void)store.update<Message>(m.id, [&](Message& now) {
      if (IMAPLocation::parse(now.providerMessageId).mailbox.empty()) now.providerMessageId = place;
    });
    conversations.insert(m.conversationId);
  }
  for (const auto& id : conversations) {
    // A change of the owner's made meanwhile decides where it shows.
    if (store.get<PendingMailChange>(id)) continue;
    bool inTrash = false;
    bool followed = false;
    for (const auto& m : store.children<Message>(id)) {
      const std::string mailbox = IMAPLocation::parse(m.providerMessageId).mailbox;
      inTrash = inTrash || mailbox == s.boxes.trash;
      followed = followed || mailbox == s.boxes.inbox || mailbox == s.boxes.archive;
    }
    if (!inTrash || followed) continue;
    (void)store.update<Conversation>(id, [](Conversation& c) {
      // Where the owner last saw it, so a restore takes it back there.
      c.archived = false;
      c.trashed = true;
    });
  }
}

}  // namespace norl::imap
