// Read state, archive and trash carried to the server as flags and moves.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"
#include "core/sync/PendingChanges.h"
#include "core/util/Log.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/ICloudShared.h"
#include "providers/imap/IMAPParser.h"
#include "providers/mime/TextRules.h"

namespace norl::imap {

std::optional<IMAPSelectInfo> ICloudMailProvider::status(IMAPClient& client,
                                                         const std::string& mailbox) {
  const bool counted = countsChanges(client);
  const auto result =
      client.command({IMAPArg::raw("STATUS"), IMAPClient::astring(mailbox),
                      IMAPArg::raw(counted ? "(UIDVALIDITY HIGHESTMODSEQ)" : "(UIDVALIDITY)")});
  for (const IMAPUntagged& u : result.untagged) {
    if (u.kind != "STATUS" || u.values.empty()) continue;
    const auto* items = u.values.back().list();
    if (!items) continue;
    IMAPSelectInfo info;
    bool found = false;
    for (size_t i = 0; i + 1 < items->size(); i += 2) {
      const auto name = (*items)[i].text();
      const auto value = (*items)[i + 1].text();
      if (!name || !value) continue;
      if (mime::detail::upper(*name) == "UIDVALIDITY") {
        const auto n = parseUInt32(*value);
        if (!n) continue;
        info.uidValidity = *n;
        found = true;
      } else if (mime::detail::upper(*name) == "HIGHESTMODSEQ") {
        info.highestModseq = parseModseq(*value);
      }
    }
    if (found) return info;
  }
  return std::nullopt;
}

bool ICloudMailProvider::countsChanges(const IMAPClient& client) {
  return client.capabilities().count("CONDSTORE") && client.capabilities().count("ENABLE");
}

namespace {

// The base of a message whose store was sent and its answer never heard: the largest change
// number IMAP allows, so a store over it is never refused for a change Norl may have made itself.
constexpr uint64_t kUnheardStore = (uint64_t{1} << 63) - 1;

// The text of an inbox mark: "imap-inbox UIDVALIDITY MODSEQ".
constexpr std::string_view kInboxMark = "imap-inbox ";

std::optional<std::pair<uint32_t, uint64_t>> parseInboxMark(
    const std::optional<std::string>& mark) {
  if (!mark || !mark->starts_with(kInboxMark)) return std::nullopt;
  const std::string_view rest = std::string_view(*mark).substr(kInboxMark.size());
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto validity = parseUInt32(rest.substr(0, space));
  const auto modseq = parseModseq(rest.substr(space + 1));
  if (!validity || !modseq) return std::nullopt;
  return std::pair{*validity, *modseq};
}

}  // namespace

ICloudMailProvider::OwnChanges ICloudMailProvider::loadOwnChanges(NorlStore& store) const {
  // One "MODSEQ id" a line; a line that does not read so is passed over.
  OwnChanges out;
  const auto text = store.value("imap.own:" + accountId_);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 == line.size()) continue;
    if (const auto modseq = parseModseq(line.substr(0, space)))
      out[std::string(line.substr(space + 1))] = *modseq;
  }
  return out;
}

void ICloudMailProvider::saveOwnChanges(const OwnChanges& own, NorlStore& store) const {
  if (own.empty()) {
    store.removeValue("imap.own:" + accountId_);
    return;
  }
  std::string text;
  for (const auto& [id, modseq] : own) text += std::to_string(modseq) + " " + id + "\n";
  store.setValue(text, "imap.own:" + accountId_);
}

void ICloudMailProvider::keepChangeMark(const IMAPSelectInfo& inbox, NorlStore& store) {
  if (!inbox.highestModseq) {
    store.setValue(std::nullopt, changeMarkKey(accountId_));
    saveOwnChanges({}, store);
    return;
  }
  store.setValue(std::string(kInboxMark) + std::to_string(inbox.uidValidity) + " " +
                     std::to_string(*inbox.highestModseq),
                 changeMarkKey(accountId_));
  // A base the new mark covers is needed no more, unless a waiting change made over an older
  // mark still goes over it: Norl's own change after that mark is no other device's.
  uint64_t covered = *inbox.highestModseq;
  for (const auto& pending : store.all<PendingMailChange>()) {
    if (pending.accountId != accountId_) continue;
    auto older = [&](const std::optional<std::string>& since) {
      const auto mark = parseInboxMark(since);
      // One of another UIDVALIDITY goes unchecked.
      if (mark && mark->first == inbox.uidValidity) covered = std::min(covered, mark->second);
    };
    if (pending.read) older(pending.read->since);
    if (pending.archived) older(pending.archived->since);
    if (pending.trashed) older(pending.trashed->since);
    for (const auto& label : pending.labels) older(label.since);
  }
  auto own = loadOwnChanges(store);
  // A store whose answer was lost is covered too once no waiting change is older than the mark:
  // the sync read what it left.
  const bool newest = covered == *inbox.highestModseq;
  if (std::erase_if(own, [&](const auto& o) {
        return o.second <= covered || (newest && o.second == kUnheardStore);
      }) > 0)
    saveOwnChanges(own, store);
}

void ICloudMailProvider::keepNewerBases(std::map<uint32_t, Arrived>& arrived, uint64_t mark,
                                        bool readsWait, const InboxMap& inboxMap,
                                        NorlStore& store) const {
  if (arrived.empty()) return;
  std::optional<OwnChanges> own;
  for (auto it = arrived.begin(); it != arrived.end();) {
    const auto id = inboxMap.find(it->first);
    if (!id) {
      ++it;
      continue;
    }
    const Arrived at = it->second;
    it = arrived.erase(it);
    if (at.modseq <= mark && !readsWait) continue;
    const auto message = store.get<Message>(*id);
    if (!message) continue;
    const auto pending = store.get<PendingMailChange>(message->conversationId);
    // A read or unread waits: a message that came back under a new UID (moved by Norl's own move
    // whose answer was lost, or by another device) with the flag it was made over is taken as
    // in that state, as Norl cannot tell; the owner's change goes over it.
    const bool keep = !pending        ? at.modseq > mark
                      : pending->read ? pending->read->server == at.seen
                                      : false;
    if (!keep) continue;
    if (!own) own = loadOwnChanges(store);
    auto& base = (*own)[*id];
    base = std::max(base, at.modseq);
  }
  if (own) saveOwnChanges(*own, store);
}

namespace {

// Candidates looked at when a message without a Message-ID is looked for by its sender.
constexpr size_t kCopyCandidates = 50;

// The UIDs of the set the selected mailbox still holds, those flagged \Deleted apart (a server
// without MOVE leaves a moved message so until it is expunged).
std::set<uint32_t> stillThere(IMAPClient& client, const std::vector<uint32_t>& uids) {
  std::set<uint32_t> out;
  for (const auto& run : IMAPClient::uidRuns(uids, IMAPClient::kMaxExpand))
    for (uint32_t uid : client.uidSearch("UID " + IMAPClient::uidSet(run) + " UNDELETED"))
      out.insert(uid);
  return out;
}

// The message in the selected mailbox, UIDs in taken passed over: by its Message-ID, else (it has
// none) by its sender, subject and date.
std::optional<uint32_t> findCopy(IMAPClient& client, const Message& message,
                                 const std::set<uint32_t>& taken) {
  if (message.messageIdHeader) {
    const auto uid = findByMessageId(client, message);
    if (uid && !taken.count(*uid)) return uid;
    return std::nullopt;
  }
  const MessageIdentity wanted = identityOf(message);
  if (wanted.sender.empty()) return std::nullopt;
  auto uids = client.uidSearch(searchCriteria("HEADER FROM", wanted.sender));
  if (uids.size() > kCopyCandidates)
    uids.erase(uids.begin(), uids.end() - static_cast<std::ptrdiff_t>(kCopyCandidates));
  std::optional<uint32_t> found;
  for (const auto& run : IMAPClient::uidRuns(uids, IMAPClient::kMaxExpand))
    for (const auto& f : client.uidFetch(IMAPClient::uidSet(run), kIdentityItems)) {
      const auto uid = f.uid();
      const auto there = identityOf(f);
      if (!uid || !there || taken.count(*uid) || there->messageId) continue;
      if (there->sender == wanted.sender && there->subject == wanted.subject &&
          there->seconds == wanted.seconds && (!found || *uid > *found))
        found = *uid;
    }
  return found;
}

// Where another device put a conversation's messages, found as a change of the owner's meets it:
// shown there, and taken as what the server holds, so a change given up for it shows that place
// and not the one Norl knew before.
void foundOnServer(NorlStore& store, const std::string& conversationId, bool archived,
                   bool trashed) {
  store.transaction([&] {
    (void)store.update<Conversation>(conversationId, [&](Conversation& c) {
      c.archived = archived;
      c.trashed = trashed;
    });
    auto pending = store.get<PendingMailChange>(conversationId);
    if (!pending || (!pending->archived && !pending->trashed)) return;
    if (pending->archived) pending->archived->server = archived;
    if (pending->trashed) pending->trashed->server = trashed;
    store.save(*pending);
  });
}

// Where a conversation's messages lie now, by the places recorded for them.
struct Lying {
  bool inbox = false;
  bool trash = false;
  bool followed = false;  // in the inbox or Archive
};
Lying whereTheyLie(const NorlStore& store, const std::string& conversationId,
                   const IMAPMailboxes& boxes) {
  Lying out;
  for (const auto& m : store.children<Message>(conversationId)) {
    const std::string mailbox = IMAPLocation::parse(m.providerMessageId).mailbox;
    out.inbox = out.inbox || mailbox == boxes.inbox;
    out.trash = out.trash || mailbox == boxes.trash;
    out.followed = out.followed || mailbox == boxes.inbox || mailbox == boxes.archive;
  }
  return out;
}

// Whether the selected mailbox's message at the UID changed after the change number `base`; not
// where the server does not say.
bool modifiedAfter(IMAPClient& client, uint32_t uid, uint64_t base) {
  for (const auto& f : client.uidFetch(std::to_string(uid), "(UID MODSEQ)")) {
    const IMAPValue* modseq = f.item("MODSEQ");
    if (f.uid() != uid || !modseq || !modseq->list() || modseq->list()->empty()) continue;
    if (const auto text = modseq->list()->front().text())
      if (const auto n = parseModseq(*text)) return *n > base;
  }
  return false;
}

}  // namespace

std::optional<IMAPSelectInfo> ICloudMailProvider::selectIfThere(Session& session,
                                                                const std::string& mailbox) {
  try {
    return session.select(mailbox);
  } catch (const IMAPError& e) {
    if (e.code() != IMAPError::Case::no) throw;
    Log::mail.info("Mailbox %{public}s cannot be selected: %{public}s", mailbox, e.message());
    return std::nullopt;
  }
}

std::optional<std::set<std::string>> ICloudMailProvider::goneFrom(
    Session& session, const std::string& mailbox, const std::vector<const Message*>& messages) {
  std::vector<const Message*> recorded;
  for (const Message* m : messages)
    if (IMAPLocation::parse(m->providerMessageId).mailbox == mailbox) recorded.push_back(m);
  std::set<std::string> out;
  if (recorded.empty()) return out;
  const auto info = selectIfThere(session, mailbox);
  if (!info) return std::nullopt;
  auto uidOf = [&](const Message& m) -> std::optional<uint32_t> {
    const IMAPLocation at = IMAPLocation::parse(m.providerMessageId);
    if (at.validity != info->uidValidity) return std::nullopt;
    return at.uid;
  };
  std::vector<uint32_t> uids;
  for (const Message* m : recorded)
    if (const auto uid = uidOf(*m)) uids.push_back(*uid);
  const std::set<uint32_t> present = stillThere(session.client, uids);
  for (const Message* m : recorded) {
    const auto uid = uidOf(*m);
    if (!uid || !present.count(*uid)) out.insert(m->id);
  }
  return out;
}

// One noted copy a line: "message id<TAB>from<TAB>its UID there<TAB>to".
void ICloudMailProvider::noteCopies(const std::vector<std::pair<uint32_t, std::string>>& sources,
                                    const std::string& from, const std::string& to,
                                    NorlStore& store) const {
  const std::string key = "imap.copying:" + accountId_;
  std::string text = store.value(key).value_or("");
  for (const auto& [uid, id] : sources)
    text += id + "\t" + from + "\t" + std::to_string(uid) + "\t" + to + "\n";
  if (sources.empty())
    store.removeValue(key);
  else
    store.setValue(text, key);
}

void ICloudMailProvider::noteTakingOut(const std::vector<uint32_t>& sources,
                                       const std::string& from, const std::string& to,
                                       NorlStore& store) const {
  const std::string key = "imap.copying:" + accountId_;
  const auto text = store.value(key);
  if (!text) return;
  std::string out;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    at = end + 1;
    for (uint32_t uid : sources)
      if (line.ends_with("\t" + std::to_string(uid) + "\t" + to) &&
          line.find("\t" + from + "\t") != std::string::npos)
        line += "\tout";
    out += line + "\n";
  }
  store.setValue(out, key);
}

void ICloudMailProvider::finishCopies(Session& session, NorlStore& store) {
  const std::string key = "imap.copying:" + accountId_;
  const auto text = store.value(key);
  if (!text) return;
  InboxMap inboxMap = loadInboxMap(store);
  size_t from = 0;
  while (from < text->size()) {
    size_t end = text->find('\n', from);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(from, end - from);
    from = end + 1;
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (fields.size() != 4 && fields.size() != 5) continue;
    // Norl took the source out itself after the copy (the link failed meanwhile).
    const bool takingOut = fields.size() == 5;
    const auto message = store.get<Message>(fields[0]);
    uint32_t source = 0;
    try {
      source = static_cast<uint32_t>(std::stoul(fields[2]));
    } catch (const std::exception&) {
      continue;
    }
    if (!message) continue;
    // The copy in the mailbox it went to, else where another device moved it since (beside the
    // source too). None: the copy never went, or left every mailbox Norl follows, and the
    // message is where it was.
    std::optional<IMAPSelectInfo> target;
    std::optional<uint32_t> copy;
    std::string at;
    for (const std::string& box :
         {fields[3], session.boxes.inbox, session.boxes.archive, session.boxes.trash}) {
      if (copy) break;
      target = selectIfThere(session, box);
      if (!target) continue;
      at = box;
      copy = findCopy(session.client, *message,
                      box == fields[1] ? std::set<uint32_t>{source} : std::set<uint32_t>{});
    }
    if (!copy) continue;
    if (!selectIfThere(session, fields[1])) continue;
    const bool sourceThere = !stillThere(session.client, {source}).empty();
    if (sourceThere) {
      session.client.uidStore({source}, "+FLAGS.SILENT", {"\\Deleted"});
      if (session.client.capabilities().count("UIDPLUS"))
        session.client.command("UID EXPUNGE " + std::to_string(source));
    }
    session.selected.reset();
    const IMAPLocation was = IMAPLocation::parse(message->providerMessageId);
    // Another device moved or deleted the source after the copy went and before Norl took it out:
    // its change is the later one, so the copy goes, and the message stays recorded where it was
    // for a waiting change of the owner's to meet that move as it would any other. The copy is
    // told from the source moved into the same mailbox by being the older of two there; one alone
    // is withdrawn only where the message is found elsewhere too, as a copy that never went
    // leaves just the moved source. Found nowhere else (moved where Norl does not follow, or
    // deleted), it stays: Norl cannot tell, and the owner's change goes.
    if (!sourceThere && !takingOut && selectIfThere(session, at)) {
      std::optional<uint32_t> made;
      if (const auto twin = message->messageIdHeader
                                ? findByMessageId(session.client, *message, {*copy})
                                : findCopy(session.client, *message, {*copy}))
        made = std::min(*copy, *twin);
      for (const std::string& box :
           {session.boxes.inbox, session.boxes.archive, session.boxes.trash}) {
        if (made || box == at || !selectIfThere(session, box)) continue;
        if (findCopy(session.client, *message,
                     box == fields[1] ? std::set<uint32_t>{source} : std::set<uint32_t>{}))
          made = *copy;
      }
      if (made && selectIfThere(session, at)) {
        session.client.uidStore({*made}, "+FLAGS.SILENT", {"\\Deleted"});
        if (session.client.capabilities().count("UIDPLUS"))
          session.client.command("UID EXPUNGE " + std::to_string(*made));
        session.selected.reset();
        continue;
      }
      session.selected.reset();
    }
    // Recorded where the copy is, unless Norl found it elsewhere since.
    if (was.mailbox != fields[1] || was.uid != source) continue;
    if (was.mailbox == session.boxes.inbox && inboxMap.find(source) == message->id)
      inboxMap.erase(source);
    const std::string next = IMAPLocation{at, target->uidValidity, *copy}.id();
    (void)store.update<Message>(message->id, [&](Message& now) { now.providerMessageId = next; });
    if (at == session.boxes.inbox) inboxMap.assign(*copy, message->id);
  }
  saveInboxMap(inboxMap, store);
  store.removeValue(key);
}

void ICloudMailProvider::move(const std::vector<Message>& messages, const std::string& from,
                              const std::string& to, const std::optional<std::string>& since,
                              Session& session, NorlStore& store, InboxMap& inboxMap) {
  if (messages.empty()) return;
  const auto info = selectIfThere(session, from);
  if (!info) return;
  std::vector<std::pair<uint32_t, Message>> table;
  auto put = [&](uint32_t uid, const Message& m) {
    for (auto& entry : table)
      if (entry.first == uid) {
        entry.second = m;
        return;
      }
    table.emplace_back(uid, m);
  };
  std::vector<Message> strays;  // of a lost place, and not in `from`
  for (const Message& m : messages) {
    const IMAPLocation at = IMAPLocation::parse(m.providerMessageId);
    if (at.mailbox == from && at.validity == info->uidValidity && at.uid) {
      put(*at.uid, m);
      continue;
    }
    // One whose place a sync lost (moved by an earlier try whose answer never came) is found as
    // a copy is: by its Message-ID, else by its sender, subject and date.
    std::set<uint32_t> placed;
    for (const auto& entry : table) placed.insert(entry.first);
    if (at.mailbox.empty()) {
      if (auto uid = findCopy(session.client, m, placed))
        put(*uid, m);
      else
        strays.push_back(m);
    } else if (auto uid = findByMessageId(session.client, m)) {
      // Recorded elsewhere (another device moved it since): recorded where it is found before the
      // move goes, so were its answer lost, the next change starts from a place it held.
      Message found = m;
      if (at.mailbox == session.boxes.inbox && at.uid && inboxMap.find(*at.uid) == m.id)
        inboxMap.erase(*at.uid);
      placeFound(found, from, *info, *uid, session, store, inboxMap);
      put(*uid, found);
    }
  }
  // A lost place not in `from` may be in `to` already, put there by an earlier try whose answer
  // never came: recorded there, else the sync never sees it again.
  if (!strays.empty()) {
    if (const auto target = selectIfThere(session, to)) {
      std::set<uint32_t> taken;
      for (Message& m : strays)
        if (const auto uid = findCopy(session.client, m, taken)) {
          taken.insert(*uid);
          placeFound(m, to, *target, *uid, session, store, inboxMap);
        }
    }
    if (!table.empty() && !selectIfThere(session, from)) return;
  }
  if (table.empty()) return;
  auto messageAt = [&](uint32_t uid) -> const Message& {
    return std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == uid; })
        ->second;
  };
  std::vector<uint32_t> uids;
  for (const auto& [uid, m] : table) uids.push_back(uid);

  // An earlier try whose answer was lost may have moved some already: what `from` no longer
  // holds is looked for in `to` below. Without MOVE, one whose copy was made before the link
  // failed is not copied again.
  std::set<uint32_t> present = stillThere(session.client, uids);
  // Its UID gone, a message may still be in `from` under a new one: another device took it out
  // and put it back. Before the owner's change, it goes from there; after it (the inbox's change
  // numbers tell), the other device's word is the later one and it stays. Where Norl cannot tell,
  // the owner's change goes.
  if (present.size() < uids.size()) {
    std::set<uint32_t> taken(uids.begin(), uids.end());
    const auto mark = parseInboxMark(since);
    const bool checked = from == session.boxes.inbox && mark && mark->first == info->uidValidity &&
                         countsChanges(session.client);
    const auto own = checked ? loadOwnChanges(store) : OwnChanges{};
    for (auto& [uid, m] : table) {
      if (present.count(uid)) continue;
      const auto again = findCopy(session.client, m, taken);
      if (!again) continue;
      if (checked) {
        const auto mine = own.find(m.id);
        if (modifiedAfter(session.client, *again,
                          mine == own.end() ? mark->second : std::max(mark->second, mine->second)))
          continue;
      }
      if (from == session.boxes.inbox) inboxMap.erase(uid);
      taken.insert(*again);
      present.insert(*again);
      uid = *again;
    }
    uids.clear();
    for (const auto& [uid, m] : table) uids.push_back(uid);
  }
  std::vector<uint32_t> toMove;
  for (uint32_t uid : uids)
    if (present.count(uid)) toMove.push_back(uid);
  std::map<uint32_t, uint32_t> mapping;
  std::set<uint32_t> taken;  // UIDs in `to` that stand for a message already
  if (!session.client.capabilities().count("MOVE") && !toMove.empty() &&
      selectIfThere(session, to)) {
    std::vector<uint32_t> copied;
    for (uint32_t uid : toMove)
      if (auto there = findCopy(session.client, messageAt(uid), taken)) {
        mapping[uid] = *there;
        taken.insert(*there);
        copied.push_back(uid);
      }
    (void)session.select(from);
    if (!copied.empty()) {
      session.client.uidStore(copied, "+FLAGS.SILENT", {"\\Deleted"});
      if (session.client.capabilities().count("UIDPLUS"))
        for (const auto& run : IMAPClient::uidRuns(copied, IMAPClient::kMaxExpand))
          session.client.command("UID EXPUNGE " + IMAPClient::uidSet(run));
      std::erase_if(toMove, [&](uint32_t uid) { return mapping.count(uid) > 0; });
    }
  }
  const bool copies = !session.client.capabilities().count("MOVE") && !toMove.empty();
  if (copies) {
    std::vector<std::pair<uint32_t, std::string>> sources;
    for (uint32_t uid : toMove) sources.emplace_back(uid, messageAt(uid).id);
    noteCopies(sources, from, to, store);
  }
  if (!toMove.empty()) {
    auto copied = [&](const std::vector<uint32_t>& run) {
      if (copies) noteTakingOut(run, from, to, store);
    };
    try {
      mapping.merge(session.client.uidMove(toMove, to, copied));
    } catch (const IMAPError& e) {
      if (e.code() != IMAPError::Case::no || !e.hasCode("TRYCREATE")) throw;
      session.client.command({IMAPArg::raw("CREATE"), IMAPClient::astring(to)});
      mapping.merge(session.client.uidMove(toMove, to, copied));
    }
  }
  if (copies) noteCopies({}, from, to, store);
  session.selected.reset();
  std::optional<uint32_t> validity;
  std::optional<uint64_t> changedTo;  // the target's change number once the moves were made
  // Moved without the server saying where (no COPYUID), or by a try whose answer was lost: found
  // in `to` by what tells the message apart.
  std::vector<uint32_t> gone;  // gone from `from`, and not in `to`
  const bool unplaced =
      std::any_of(uids.begin(), uids.end(), [&](uint32_t uid) { return !mapping.count(uid); });
  if (unplaced) {
    if (const auto target = selectIfThere(session, to)) {
      validity = target->uidValidity;
      changedTo = target->highestModseq;
      for (const auto& [source, into] : mapping) taken.insert(into);
      for (uint32_t uid : uids) {
        if (mapping.count(uid)) continue;
        if (auto there = findCopy(session.client, messageAt(uid), taken)) {
          mapping[uid] = *there;
          taken.insert(*there);
        } else if (!present.count(uid)) {
          gone.push_back(uid);
        }
      }
    }
  } else if (const auto target = status(session.client, to)) {
    validity = target->uidValidity;
    changedTo = target->highestModseq;
  }
  // Recorded in the inbox and found elsewhere (another device moved it): the UID it had there is
  // no longer its, else a sync that sees that UID gone would lose the place it is given now.
  auto forgetInboxPlace = [&](const Message& m) {
    const IMAPLocation was = IMAPLocation::parse(m.providerMessageId);
    if (from != session.boxes.inbox && was.mailbox == session.boxes.inbox && was.uid &&
        inboxMap.find(*was.uid) == m.id)
      inboxMap.erase(*was.uid);
  };
  auto own = loadOwnChanges(store);
  for (auto& [uid, m] : table) {
    forgetInboxPlace(m);
    if (std::find(gone.begin(), gone.end(), uid) != gone.end()) continue;
    const auto moved = mapping.find(uid);
    IMAPLocation next{to, std::nullopt, std::nullopt};
    if (moved != mapping.end()) {
      next.uid = moved->second;
      next.validity = validity;
    }
    m.providerMessageId = next.id();
    // On the message as it is now: a body loaded while the command was on its way stays.
    (void)store.update<Message>(m.id,
                                [&](Message& now) { now.providerMessageId = m.providerMessageId; });
    if (from == session.boxes.inbox) inboxMap.erase(uid);
    if (to == session.boxes.inbox && next.uid) {
      inboxMap.assign(*next.uid, m.id);
      // Put back by Norl itself after the latest sync: a later change is made over this.
      if (changedTo) own[m.id] = *changedTo;
    }
  }
  saveOwnChanges(own, store);
  if (!gone.empty()) {
    bool elsewhere = false;
    for (uint32_t uid : gone) {
      if (from == session.boxes.inbox) inboxMap.erase(uid);
      // `from` too: one another device took out and put back after the owner's change stays there
      // under its new UID.
      elsewhere = settleElsewhere(messageAt(uid), {to}, session, store, inboxMap) || elsewhere;
    }
    // Out of the inbox into a mailbox Norl does not follow is what an archive asks for.
    if (elsewhere || to != session.boxes.archive)
      throw ProviderError::failed(std::string(kMovedElsewhere));
  }
}

std::vector<ICloudMailProvider::Rider> ICloudMailProvider::movingAlong(
    const RemoteMailChange& change, const std::string& conversationId, const std::string& from,
    const std::string& to, const Session& session, NorlStore& store) const {
  std::vector<Rider> out;
  // A change that makes two moves (an archive or move back, and a delete or restore) would ride
  // along on its first and count as sent: its second would never go.
  if (change.archived && change.trashed) return out;
  const Date now = clock_.now();
  for (const auto& pending : store.all<PendingMailChange>()) {
    if (pending.accountId != accountId_ || pending.id == conversationId) continue;
    if (pending.nextAttemptAt && *pending.nextAttemptAt > now) continue;
    auto messages = store.children<Message>(pending.id);
    const auto sends = pending.sends(messages);
    if (sends.size() != 1) continue;
    const RemoteMailChange& other = sends.front();
    if (other.read || !other.addLabels.empty() || !other.removeLabels.empty() ||
        other.archived != change.archived || other.trashed != change.trashed)
      continue;
    // A restore alone goes back where its conversation shows: an archived one to Archive.
    if (other.trashed && !*other.trashed && !other.archived) {
      const auto conversation = store.get<Conversation>(pending.id);
      if (!conversation ||
          (conversation->archived ? session.boxes.archive : session.boxes.inbox) != to)
        continue;
    }
    if (other.messageIds)
      std::erase_if(messages, [&](const Message& m) {
        return std::find(other.messageIds->begin(), other.messageIds->end(), m.id) ==
               other.messageIds->end();
      });
    Rider rider{pending.id, other, {}, {}};
    for (const Message& m : messages) {
      const std::string mailbox = IMAPLocation::parse(m.providerMessageId).mailbox;
      // As its own turn moves: out of the inbox every message, back or to the trash from
      // elsewhere those the owner did not write.
      const bool inbox = mailbox == session.boxes.inbox;
      const bool fromInbox = other.archived.value_or(false) || other.trashed.value_or(false);
      const bool trashedFromArchive =
          other.trashed.value_or(false) && mailbox == session.boxes.archive && !m.isFromMe;
      if ((fromInbox && inbox) || (!fromInbox && !m.isFromMe) || trashedFromArchive)
        rider.moves.insert(m.id);
      if (mailbox == from && (from == session.boxes.inbox || !m.isFromMe))
        rider.messages.push_back(m);
    }
    if (!rider.messages.empty()) out.push_back(std::move(rider));
  }
  return out;
}

void ICloudMailProvider::moveTogether(const RemoteMailChange& change,
                                      const std::string& conversationId,
                                      const std::vector<Message>& messages, const std::string& from,
                                      const std::string& to, Session& session, NorlStore& store,
                                      InboxMap& inboxMap) {
  const bool replaying = heldBy_.load() == std::this_thread::get_id() && kept_ &&
                         session.client.capabilities().count("MOVE") > 0;
  if (messages.empty() || !replaying || !kept_->grouped.insert({from, to}).second) {
    move(messages, from, to, change.since, session, store, inboxMap);
    return;
  }
  auto riders = movingAlong(change, conversationId, from, to, session, store);
  std::vector<Message> all = messages;
  if (!riders.empty()) {
    // Only those still where they were stored: one moved elsewhere meanwhile is its own
    // change's to settle.
    std::vector<const Message*> recorded;
    for (const Rider& rider : riders)
      for (const Message& m : rider.messages) recorded.push_back(&m);
    if (const auto gone = goneFrom(session, from, recorded))
      for (Rider& rider : riders) {
        std::erase_if(rider.messages, [&](const Message& m) { return gone->count(m.id) > 0; });
        all.insert(all.end(), rider.messages.begin(), rider.messages.end());
      }
  }
  if (all.size() == messages.size()) {
    move(messages, from, to, change.since, session, store, inboxMap);
    return;
  }
  // On their way with this one: a change the owner makes to one meanwhile goes after it.
  store.transaction([&] {
    for (const Rider& rider : riders) {
      auto now = store.get<PendingMailChange>(rider.conversationId);
      if (!now) continue;
      now->markSent(rider.change);
      store.save(*now);
    }
  });
  try {
    move(all, from, to, change.since, session, store, inboxMap);
  } catch (const IMAPError& e) {
    if (e.code() != IMAPError::Case::no) throw;
    // Refused for any of them: each change's move goes alone, and meets its own answer.
    Log::mail.info("A move of %ld messages together was refused: %{public}s",
                   static_cast<long>(all.size()), e.message());
    session.selected.reset();
    move(messages, from, to, change.since, session, store, inboxMap);
    return;
  }
  // A change the move carried out whole is taken now, as its own turn would have it.
  for (const Rider& rider : riders) {
    std::set<std::string> moved;
    for (const Message& m : rider.messages) moved.insert(m.id);
    if (!std::includes(moved.begin(), moved.end(), rider.moves.begin(), rider.moves.end()))
      continue;
    settleCarriedChange(store, rider.conversationId, rider.change);
  }
}

bool ICloudMailProvider::settleElsewhere(Message message, const std::vector<std::string>& notIn,
                                         Session& session, NorlStore& store, InboxMap& inboxMap) {
  // Where another device put it: the conversation shows that place.
  std::optional<std::pair<std::string, uint32_t>> found;
  uint32_t validity = 0;
  for (const auto& mailbox : {session.boxes.inbox, session.boxes.archive, session.boxes.trash}) {
    if (std::find(notIn.begin(), notIn.end(), mailbox) != notIn.end()) continue;
    const auto info = selectIfThere(session, mailbox);
    if (!info) continue;
    if (auto uid = findCopy(session.client, message, {})) {
      found = std::pair{mailbox, *uid};
      validity = info->uidValidity;
      break;
    }
  }
  message.providerMessageId =
      found ? IMAPLocation{found->first, validity, found->second}.id() : std::string("||");
  (void)store.update<Message>(
      message.id, [&](Message& now) { now.providerMessageId = message.providerMessageId; });
  if (found && found->first == session.boxes.inbox) inboxMap.assign(found->second, message.id);
  // In none of them (in a mailbox of the owner's own, or gone): out of the inbox, as a sync shows
  // a message that left it.
  foundOnServer(store, message.conversationId, !found || found->first != session.boxes.inbox,
                found && found->first == session.boxes.trash);
  return found.has_value();
}

void ICloudMailProvider::apply(const RemoteMailChange& change, const Conversation& conversation,
                               NorlStore& store, std::stop_token stop) {
  if (change.isEmpty()) return;
  auto messages = store.children<Message>(conversation.id);
  // Only the messages the change was made on: a reply that came since stays as it is.
  if (change.messageIds)
    std::erase_if(messages, [&](const Message& m) {
      return std::find(change.messageIds->begin(), change.messageIds->end(), m.id) ==
             change.messageIds->end();
    });
  if (messages.empty()) return;
  session(
      store,
      [&](Session& s, const Account&) {
        finishCopies(s, store);
        // A sync that ran while the change waited for the session may have found its messages
        // elsewhere: the change goes from where they were found.
        for (auto& m : messages)
          if (const auto now = store.get<Message>(m.id))
            m.providerMessageId = now->providerMessageId;
        InboxMap inboxMap = loadInboxMap(store);
        auto in = [&](const std::string& mailbox) {
          std::vector<Message> out;
          for (const auto& m : messages)
            if (IMAPLocation::parse(m.providerMessageId).mailbox == mailbox) out.push_back(m);
          return out;
        };
        auto notMine = [&](bool excludeTrash) {
          std::vector<Message> out;
          for (const auto& m : messages)
            if (!m.isFromMe && !(excludeTrash &&
                                 IMAPLocation::parse(m.providerMessageId).mailbox == s.boxes.trash))
              out.push_back(m);
          return out;
        };
        bool readTaken = false;
        try {
          // Those whose place a sync lost are looked for first, as a read's are: else a move
          // would reach nothing and count as taken.
          std::vector<Message> unfound;
          bool trashedElsewhere = false;
          std::vector<Message> backFromTrash;
          // Archived while the owner's own restore of the conversation still waits: what lies in
          // the trash lies there by the owner's delete, not another device's, and the archive
          // takes it out of the trash as the restore would have.
          std::vector<Message> archiveFromTrash;
          const auto waiting = store.get<PendingMailChange>(conversation.id);
          const bool restoreWaits = waiting && waiting->trashed && !waiting->trashed->value;
          auto metInTrash = [&](const Message& m) {
            if (restoreWaits)
              archiveFromTrash.push_back(m);
            else
              trashedElsewhere = true;
          };
          if (change.archived || change.trashed) {
            // Messages still recorded where a move whose answer was lost took them from: a move
            // back of those recorded in the inbox (an archive or delete), a put back of those
            // recorded in Archive (a delete), a delete of those recorded in the trash (a put
            // back, to the inbox or Archive). One gone, by that move or another device, is
            // looked for as of a lost place, else the move reaches nothing and counts as taken.
            const bool intoInbox = (change.archived && !*change.archived) ||
                                   (change.trashed && !*change.trashed && !change.archived);
            std::vector<std::string> unsure;
            if (intoInbox) unsure.push_back(s.boxes.inbox);
            if (change.trashed) unsure.push_back(*change.trashed ? s.boxes.trash : s.boxes.archive);
            std::vector<const Message*> all;
            for (const auto& m : messages) all.push_back(&m);
            for (const auto& mailbox : unsure) {
              const auto gone = goneFrom(s, mailbox, all);
              if (!gone) continue;
              for (auto& m : messages) {
                if (!gone->count(m.id)) continue;
                const IMAPLocation at = IMAPLocation::parse(m.providerMessageId);
                if (mailbox == s.boxes.inbox && at.uid && inboxMap.find(*at.uid) == m.id)
                  inboxMap.erase(*at.uid);
                m.providerMessageId = "||";
                (void)store.update<Message>(m.id,
                                            [](Message& now) { now.providerMessageId = "||"; });
              }
            }
            std::set<std::string> lost;
            for (const auto& m : messages)
              if (IMAPLocation::parse(m.providerMessageId).mailbox.empty()) lost.insert(m.id);
            unfound = relocate(messages, s, store, inboxMap);
            std::erase_if(messages, [&](const Message& m) {
              return IMAPLocation::parse(m.providerMessageId).mailbox.empty();
            });
            // Put in the trash by another device: an archive leaves it there, as a move that
            // finds its message gone from the inbox does; a move back takes it out. So is one
            // met that is recorded in the trash of a conversation Norl shows out of it (a read
            // found it there while the owner's move waited): else the move reaches nothing and
            // Norl shows it where it is not.
            for (const auto& m : messages) {
              if (change.trashed ||
                  IMAPLocation::parse(m.providerMessageId).mailbox != s.boxes.trash)
                continue;
              if (!lost.count(m.id)) {
                if (!conversation.trashed && !m.isFromMe) {
                  if (*change.archived)
                    metInTrash(m);
                  else
                    backFromTrash.push_back(m);
                }
                continue;
              }
              if (*change.archived)
                metInTrash(m);
              else if (!m.isFromMe)
                backFromTrash.push_back(m);
            }
          }
          if (change.read) {
            markSeen(messages, *change.read, change.since, s, store, inboxMap);
            // Out of every mailbox Norl follows, a message is out of reach: the owner is told.
            // Those the read reached keep it, as the server does.
            if (!change.archived && !change.trashed) {
              const Reached reached = showWhereFound(conversation.id, messages, s, store);
              if (reached != Reached::all) {
                readTaken = reached == Reached::some;
                throw ProviderError::failed(std::string(kMovedElsewhere));
              }
            }
            readTaken = true;
            // Found elsewhere by the read (another device moved it): a move goes from where it
            // lies now, and one found in the trash is met as a lost place found there is.
            size_t unreached = 0;
            for (auto& m : messages) {
              const auto now = store.get<Message>(m.id);
              if (!now || now->providerMessageId == m.providerMessageId) continue;
              const bool intoTrash =
                  IMAPLocation::parse(now->providerMessageId).mailbox == s.boxes.trash &&
                  IMAPLocation::parse(m.providerMessageId).mailbox != s.boxes.trash;
              m.providerMessageId = now->providerMessageId;
              // Found in no mailbox Norl follows: out of reach of the moves too.
              if (IMAPLocation::parse(m.providerMessageId).mailbox.empty()) {
                unfound.push_back(m);
                ++unreached;
                continue;
              }
              if (!intoTrash || !change.archived || change.trashed) continue;
              if (*change.archived)
                trashedElsewhere = true;
              else if (!m.isFromMe)
                backFromTrash.push_back(m);
            }
            // A read that reached none of them took nothing: given up with the move.
            if (unreached == messages.size()) readTaken = false;
          }
          auto moveAll = [&](const std::vector<Message>& some, const std::string& from,
                             const std::string& to) {
            moveTogether(change, conversation.id, some, from, to, s, store, inboxMap);
          };
          // Out of the inbox: those recorded there, and those recorded in the target already
          // that it no longer holds (a move back whose answer was lost left them in the inbox).
          // These go as of a lost place: looked for in the inbox, else found in the target.
          auto outOfInbox = [&](const std::string& to) {
            std::vector<Message> out = in(s.boxes.inbox);
            std::vector<const Message*> all;
            for (const auto& m : messages) all.push_back(&m);
            const auto gone = goneFrom(s, to, all);
            if (!gone) return out;
            for (Message m : messages) {
              if (!gone->count(m.id)) continue;
              m.providerMessageId = "||";
              out.push_back(std::move(m));
            }
            return out;
          };
          // Without MOVE, a move whose answer was lost may have made its copy before the link
          // failed and never taken the message out of where it was: changed back, the message
          // is where this change wants it, and the copy stands in the mailbox it was to go to.
          // Such a copy of one recorded in this change's target and still there is taken out of
          // the mailboxes the change leaves, else the server holds the message twice.
          auto dropLostCopies = [&](const std::string& to, const std::vector<std::string>& from) {
            if (s.client.capabilities().count("MOVE")) return;
            std::vector<const Message*> all;
            for (const auto& m : messages) all.push_back(&m);
            const auto gone = goneFrom(s, to, all);
            if (!gone) return;
            std::vector<const Message*> there;
            for (const auto& m : messages)
              if (IMAPLocation::parse(m.providerMessageId).mailbox == to && !gone->count(m.id))
                there.push_back(&m);
            for (const auto& box : from) {
              if (there.empty() || !selectIfThere(s, box)) continue;
              std::set<uint32_t> copies;
              for (const Message* m : there)
                if (const auto uid = findCopy(s.client, *m, copies)) {
                  copies.insert(*uid);
                  if (box == s.boxes.inbox && inboxMap.find(*uid) == m->id) inboxMap.erase(*uid);
                }
              if (copies.empty()) continue;
              const std::vector<uint32_t> uids(copies.begin(), copies.end());
              s.client.uidStore(uids, "+FLAGS.SILENT", {"\\Deleted"});
              if (s.client.capabilities().count("UIDPLUS"))
                for (const auto& run : IMAPClient::uidRuns(uids, IMAPClient::kMaxExpand))
                  s.client.command("UID EXPUNGE " + IMAPClient::uidSet(run));
              s.selected.reset();
            }
          };
          if (change.trashed) {
            const std::string to = *change.trashed ? s.boxes.trash
                                   : change.archived.value_or(conversation.archived)
                                       ? s.boxes.archive
                                       : s.boxes.inbox;
            dropLostCopies(to, *change.trashed
                                   ? std::vector<std::string>{s.boxes.inbox, s.boxes.archive}
                                   : std::vector<std::string>{s.boxes.trash});
          } else if (change.archived) {
            dropLostCopies(*change.archived ? s.boxes.archive : s.boxes.inbox,
                           {*change.archived ? s.boxes.inbox : s.boxes.archive});
          }
          if (change.archived) {
            if (*change.archived)
              moveAll(outOfInbox(s.boxes.archive), s.boxes.inbox, s.boxes.archive);
            else
              moveAll(notMine(false), s.boxes.archive, s.boxes.inbox);
            moveAll(backFromTrash, s.boxes.trash, s.boxes.inbox);
            moveAll(archiveFromTrash, s.boxes.trash, s.boxes.archive);
          }
          if (change.trashed) {
            // Where the archive step above left them: a change that archives and deletes at
            // once moves from Archive to the trash.
            if (change.archived)
              for (auto& m : messages)
                if (const auto now = store.get<Message>(m.id))
                  m.providerMessageId = now->providerMessageId;
            if (*change.trashed) {
              // Those recorded in the trash and gone from it were looked for above.
              moveAll(in(s.boxes.inbox), s.boxes.inbox, s.boxes.trash);
              moveAll(notMine(true), s.boxes.archive, s.boxes.trash);
            } else {
              // Back where Norl shows it: an archived conversation deleted, then restored (its
              // delete undone), stays archived.
              moveAll(notMine(false), s.boxes.trash,
                      change.archived.value_or(conversation.archived) ? s.boxes.archive
                                                                      : s.boxes.inbox);
            }
          }
          if (!change.addLabels.empty() || !change.removeLabels.empty())
            Log::mail.info("iCloud has no labels; label changes stay in Norl");
          if (trashedElsewhere) {
            foundOnServer(store, conversation.id, true, true);
            throw ProviderError::failed(std::string(kMovedElsewhere));
          }
          // Shown in the trash, yet taken out of it by another device and moved by this change:
          // the conversation shows where its messages lie now.
          if (change.archived && !change.trashed) leaveTrashIfOut(conversation.id, s, store);
          // A delete undone that found its messages out of the trash (another device moved them
          // before the delete went, or after): the conversation shows where they lie.
          if (change.trashed && !*change.trashed && !change.archived) {
            const Lying lying = whereTheyLie(store, conversation.id, s.boxes);
            if (!lying.trash && lying.followed)
              (void)store.update<Conversation>(conversation.id, [&](Conversation& c) {
                c.archived = !lying.inbox;
                holdPendingChange(store, c);
              });
          }
          // In no mailbox Norl follows: out of the inbox, as an archive asks, but out of reach of
          // any other move.
          if (!unfound.empty()) {
            foundOnServer(store, conversation.id, true, false);
            if (change.trashed || !change.archived.value_or(false))
              throw ProviderError::failed(std::string(kMovedElsewhere));
          }
        } catch (...) {
          saveInboxMap(inboxMap, store);
          // A place found before the link failed is recorded: shown there too, as the retry
          // finds nothing moved.
          if (change.read && !change.archived && !change.trashed) {
            try {
              showWhereFound(conversation.id, messages, s, store);
            } catch (const std::exception& e) {
              Log::mail.error("Could not show where %{public}s lies: %{public}s", conversation.id,
                              e.what());
            }
          }
          // The server took the read before the move failed: it is not given up with the move.
          if (readTaken) {
            RemoteMailChange read = change;
            read.archived.reset();
            read.trashed.reset();
            read.addLabels.clear();
            read.removeLabels.clear();
            settleCarriedChange(store, conversation.id, read);
          }
          throw;
        }
        saveInboxMap(inboxMap, store);
      },
      stop);
}

ICloudMailProvider::Reached ICloudMailProvider::showWhereFound(const std::string& conversationId,
                                                               const std::vector<Message>& before,
                                                               const Session& session,
                                                               NorlStore& store) {
  // A read moves nothing: a message it found in another mailbox was moved there by another
  // device, and the conversation shows where it lies now (out of the inbox, where no mailbox
  // Norl follows holds it). Not over a place change of the owner's made meanwhile: that one goes
  // after.
  std::optional<std::string> foundIn;
  bool lost = false;
  bool reached = false;
  bool unreached = false;
  for (const auto& was : before) {
    const auto now = store.get<Message>(was.id);
    if (!now) continue;
    const std::string mailbox = IMAPLocation::parse(now->providerMessageId).mailbox;
    unreached = unreached || mailbox.empty();
    reached = reached || !mailbox.empty();
    if (mailbox == IMAPLocation::parse(was.providerMessageId).mailbox) continue;
    if (mailbox.empty())
      lost = true;
    else
      foundIn = mailbox;
  }
  const Reached out = !unreached ? Reached::all : reached ? Reached::some : Reached::none;
  if (!foundIn && !lost) return out;
  const auto pending = store.get<PendingMailChange>(conversationId);
  if (pending && (pending->archived || pending->trashed)) return out;
  const bool inInbox = whereTheyLie(store, conversationId, session.boxes).inbox;
  (void)store.update<Conversation>(conversationId, [&](Conversation& c) {
    c.archived = !inInbox;
    c.trashed = !inInbox && foundIn == session.boxes.trash;
  });
  return out;
}

void ICloudMailProvider::leaveTrashIfOut(const std::string& conversationId, const Session& session,
                                         NorlStore& store) {
  const auto pending = store.get<PendingMailChange>(conversationId);
  if (pending && pending->trashed) return;
  const Lying lying = whereTheyLie(store, conversationId, session.boxes);
  if (lying.trash || !lying.followed) return;
  (void)store.update<Conversation>(conversationId, [&](Conversation& c) {
    if (!c.trashed) return;
    c.trashed = false;
    c.archived = !lying.inbox;
    // An archive or move back the owner made while this change was on its way goes after it.
    holdPendingChange(store, c);
  });
}

std::vector<Message> ICloudMailProvider::relocate(std::vector<Message>& messages, Session& session,
                                                  NorlStore& store, InboxMap& inboxMap) {
  std::vector<Message*> lost;
  for (auto& m : messages)
    if (IMAPLocation::parse(m.providerMessageId).mailbox.empty()) lost.push_back(&m);
  for (const auto& mailbox : {session.boxes.inbox, session.boxes.archive, session.boxes.trash}) {
    if (lost.empty()) break;
    const auto info = selectIfThere(session, mailbox);
    if (!info) continue;
    std::set<uint32_t> taken;
    std::erase_if(lost, [&](Message* m) {
      const auto uid = findCopy(session.client, *m, taken);
      if (!uid) return false;
      taken.insert(*uid);
      placeFound(*m, mailbox, *info, *uid, session, store, inboxMap);
      return true;
    });
  }
  std::vector<Message> out;
  for (const Message* m : lost) out.push_back(*m);
  return out;
}

void ICloudMailProvider::placeFound(Message& message, const std::string& mailbox,
                                    const IMAPSelectInfo& info, uint32_t uid,
                                    const Session& session, NorlStore& store, InboxMap& inboxMap) {
  message.providerMessageId = IMAPLocation{mailbox, info.uidValidity, uid}.id();
  (void)store.update<Message>(
      message.id, [&](Message& now) { now.providerMessageId = message.providerMessageId; });
  if (mailbox != session.boxes.inbox) return;
  inboxMap.assign(uid, message.id);
  // Put back in the inbox by another device: shown there, out of the trash, as the sync shows
  // it; else a later move of the owner's would take it from the inbox while Norl shows it in the
  // trash. A change of the owner's on its way keeps what it asks.
  (void)store.update<Conversation>(message.conversationId, [&](Conversation& c) {
    c.archived = false;
    c.trashed = false;
    holdPendingChange(store, c);
  });
  // Norl cannot tell its own lost move from another device's change since: the owner's goes.
  if (info.highestModseq) {
    auto own = loadOwnChanges(store);
    own[message.id] = *info.highestModseq;
    saveOwnChanges(own, store);
  }
}

void ICloudMailProvider::markSeen(const std::vector<Message>& messages, bool seen,
                                  const std::optional<std::string>& since, Session& session,
                                  NorlStore& store, InboxMap& inboxMap, bool relocate) {
  const std::string operation = seen ? "+FLAGS.SILENT" : "-FLAGS.SILENT";
  // One whose place a sync lost (moved by another device, or by a move whose answer was lost) is
  // looked for where such mail goes, and recorded there: else the change would reach nothing and
  // count as taken.
  std::vector<Message> found;
  for (const auto& m : messages) {
    if (!IMAPLocation::parse(m.providerMessageId).mailbox.empty()) continue;
    for (const auto& mailbox : {session.boxes.inbox, session.boxes.archive, session.boxes.trash}) {
      const auto info = selectIfThere(session, mailbox);
      if (!info) continue;
      const auto uid = findCopy(session.client, m, {});
      if (!uid) continue;
      Message placed = m;
      placeFound(placed, mailbox, *info, *uid, session, store, inboxMap);
      found.push_back(std::move(placed));
      break;
    }
    // In none of them (in a mailbox of the owner's own, or gone): its place is lost, not kept
    // where it no longer is.
    if (found.empty() || found.back().id != m.id)
      (void)store.update<Message>(m.id, [](Message& now) { now.providerMessageId = "||"; });
  }
  if (!found.empty()) {
    std::vector<Message> all;
    for (const auto& m : messages)
      if (!IMAPLocation::parse(m.providerMessageId).mailbox.empty()) all.push_back(m);
    all.insert(all.end(), found.begin(), found.end());
    markSeen(all, seen, since, session, store, inboxMap, relocate);
    return;
  }
  // Wherever each message lies (an archived conversation is read in Archive), by its UID there.
  std::vector<std::string> mailboxes;
  for (const auto& m : messages) {
    const IMAPLocation at = IMAPLocation::parse(m.providerMessageId);
    if (!at.uid || at.mailbox.empty()) continue;
    if (std::find(mailboxes.begin(), mailboxes.end(), at.mailbox) == mailboxes.end())
      mailboxes.push_back(at.mailbox);
  }
  const auto mark = parseInboxMark(since);
  std::vector<Message> moved;  // no longer at their UID
  for (const auto& mailbox : mailboxes) {
    const auto info = selectIfThere(session, mailbox);
    if (!info) continue;
    std::vector<std::pair<uint32_t, const Message*>> here;
    for (const auto& m : messages) {
      const IMAPLocation at = IMAPLocation::parse(m.providerMessageId);
      if (at.mailbox == mailbox && at.validity == info->uidValidity && at.uid)
        here.emplace_back(*at.uid, &m);
    }
    // Moved by a try whose answer was lost (its recorded UID gone): looked for again as one whose
    // place was lost, else the change would reach nothing and count as taken.
    if (relocate && !here.empty()) {
      std::vector<const Message*> recorded;
      for (const auto& [uid, m] : here) recorded.push_back(m);
      const auto gone = goneFrom(session, mailbox, recorded).value_or(std::set<std::string>());
      std::erase_if(here, [&](const auto& entry) {
        if (!gone.count(entry.second->id)) return false;
        Message lost = *entry.second;
        lost.providerMessageId = "||";
        moved.push_back(std::move(lost));
        return true;
      });
    }
    // Only the inbox's flags are kept up to date by the sync, so only there is the state the
    // change was made over known.
    const bool checked = mailbox == session.boxes.inbox && mark &&
                         mark->first == info->uidValidity && countsChanges(session.client);
    if (!checked) {
      std::vector<uint32_t> uids;
      for (const auto& [uid, m] : here) uids.push_back(uid);
      session.client.uidStore(uids, operation, {"\\Seen"});
      continue;
    }
    // Each message unchanged since the state the owner saw: the sync's, or Norl's own later one.
    auto own = loadOwnChanges(store);
    std::map<uint64_t, std::vector<uint32_t>> bySince;
    std::map<uint32_t, std::string> idOf;
    for (const auto& [uid, m] : here) {
      const auto mine = own.find(m->id);
      bySince[mine == own.end() ? mark->second : std::max(mark->second, mine->second)].push_back(
          uid);
      idOf[uid] = m->id;
    }
    std::vector<uint32_t> modified;
    for (const auto& [base, uids] : bySince) {
      // Until its answer is heard, a change of the server's number may be this store's: were the
      // answer lost, the next change of these messages goes unchecked, as Norl cannot tell.
      auto before = own;
      for (uint32_t uid : uids) own[idOf[uid]] = kUnheardStore;
      saveOwnChanges(own, store);
      auto stored = session.client.uidStoreUnchangedSince(uids, base, operation, {"\\Seen"});
      own = std::move(before);
      for (const auto& [uid, modseq] : stored.modseqs) own[idOf[uid]] = modseq;
      // Kept before the next command: a link lost there leaves this store taken.
      saveOwnChanges(own, store);
      modified.insert(modified.end(), stored.modified.begin(), stored.modified.end());
    }
    if (modified.empty()) continue;
    // Changed on the server after the owner's view: the server's flag stands and is shown.
    std::set<std::string> conversations;
    bool anyUnseen = false;
    bool allSeen = true;
    for (const auto& run : IMAPClient::uidRuns(modified, IMAPClient::kMaxExpand))
      for (const auto& f : session.client.uidFetch(IMAPClient::uidSet(run), "(UID FLAGS)")) {
        const bool isSeen = f.hasFlag("\\seen");
        anyUnseen = anyUnseen || !isSeen;
        allSeen = allSeen && isSeen;
      }
    Log::mail.info("%ld messages changed on the server since the owner's change; left as they are",
                   static_cast<long>(modified.size()));
    for (const auto& [uid, m] : here) conversations.insert(m->conversationId);
    const bool wholeChange = modified.size() == here.size();
    for (const auto& id : conversations)
      (void)store.update<Conversation>(id, [&](Conversation& c) {
        if (seen && anyUnseen) c.unread = true;
        if (!seen && wholeChange && allSeen) c.unread = false;
      });
  }
  if (!moved.empty()) markSeen(moved, seen, since, session, store, inboxMap, false);
}

}  // namespace norl::imap
