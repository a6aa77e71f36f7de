#include "providers/support/ConversationWriter.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include "core/models/Account.h"
#include "core/models/Message.h"
#include "core/models/SenderRule.h"
#include "core/store/NorlStore.h"
#include "core/sync/PendingChanges.h"
#include "core/sync/ProviderError.h"
#include "core/triage/Triage.h"
#include "core/util/Id.h"
#include "core/util/Json.h"
#include "core/util/Text.h"
#include "providers/support/AttachmentFiles.h"
#include "providers/support/MailIndex.h"

namespace norl {

namespace {

constexpr size_t kSnippetCharacters = 160;

std::string snippetOf(std::string_view text) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::string joined;
  size_t i = 0;
  while (i < flat.size()) {
    while (i < flat.size() && flat[i] == ' ') ++i;
    const size_t start = i;
    while (i < flat.size() && flat[i] != ' ') ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(flat, start, i - start);
    }
  }
  return text::graphemePrefix(joined, kSnippetCharacters);
}

// What a synced message found only by its Message-ID does to the stored message under it. The
// Message-ID proves nothing (every recipient knows it, and From is written by the sender): a
// copy never changes what is stored, but for the owner's own copy (Sent, or the program's send),
// which owns its Message-ID whichever came first.
enum class ByMessageId {
  merge,        // the owner's copy of the same message: written over the stored one
  addLocation,  // the same message again: at most its location changes
  apart,        // another message: stored on its own, without the Message-ID
  claim,        // the owner's copy of another message: the stored one gives up the Message-ID
};

ByMessageId decideByMessageId(const Message& stored, const SyncedMessage& synced, bool storedBody) {
  const bool owners = stored.isFromMe || stored.sentBy.has_value();
  const bool same = ConversationWriter::sameContent(stored, synced, storedBody);
  if (owners) {
    if (synced.isFromMe) return ByMessageId::merge;
    return same ? ByMessageId::addLocation : ByMessageId::apart;
  }
  if (synced.isFromMe) return same ? ByMessageId::merge : ByMessageId::claim;
  // A stored message not on the server yet takes its first copy.
  if (same && stored.providerMessageId.empty()) return ByMessageId::merge;
  return same ? ByMessageId::addLocation : ByMessageId::apart;
}

bool stillOnDisk(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

std::string_view textOf(const SyncedMessage& s) {
  return s.content ? std::string_view(s.content->text) : std::string_view(s.snippet);
}

Message newMessage(const SyncedMessage& sm, std::string id, std::string conversationId,
                   std::string accountId) {
  return Message(std::move(id), std::move(conversationId), std::move(accountId),
                 sm.providerMessageId, std::nullopt, {}, sm.envelope.from.value_or(Person()), {},
                 {}, sm.date, "", "", std::nullopt, {}, sm.isFromMe, std::nullopt);
}

// The synced message written over m: a stored match, or a new message. A match whose body was
// loaded keeps it (keepBody) when the sync brought none.
void writeOver(Message& m, const SyncedMessage& sm, const Message* match, bool keepBody) {
  m.providerMessageId = sm.providerMessageId;
  if (sm.envelope.messageId) m.messageIdHeader = sm.envelope.messageId;
  m.references = sm.envelope.references;
  if (sm.envelope.inReplyTo && std::find(m.references.begin(), m.references.end(),
                                         *sm.envelope.inReplyTo) == m.references.end())
    m.references.push_back(*sm.envelope.inReplyTo);
  if (sm.envelope.from) m.from = *sm.envelope.from;
  m.to = sm.envelope.to;
  m.cc = sm.envelope.cc;
  m.date = sm.date;
  m.subject = sm.envelope.subject;
  m.isFromMe = sm.isFromMe;
  if (sm.content) {
    m.bodyText = sm.content->text;
    m.bodyHTML = sm.content->html;
    std::vector<AttachmentRef> attachments = sm.content->attachments;
    // A file downloaded earlier stays known while it is on disk: a re-sync must not make the
    // owner download it again.
    if (match)
      for (auto& ref : attachments)
        for (const auto& before : match->attachments)
          if (!ref.localPath && before.id == ref.id && before.localPath &&
              stillOnDisk(*before.localPath))
            ref.localPath = before.localPath;
    m.attachments = std::move(attachments);
  } else if (!keepBody) {
    m.bodyText = sm.snippet;
  }
}

// The members of a stored message that the writer decides, not the synced message (see
// prepare()).
nlohmann::json writerMembers(const Message& m) {
  nlohmann::json members;
  JsonOut(members)
      .put("accountId", m.accountId)
      .put("bulkSigns", m.bulkSigns)
      .put("conversationId", m.conversationId)
      .put("id", m.id);
  return members;
}

// The two texts alike but for their line ends (CRLF, CR or LF) and line breaks at their ends.
bool sameText(std::string_view a, std::string_view b) {
  auto trimmed = [](std::string_view t) {
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    return t;
  };
  a = trimmed(a);
  b = trimmed(b);
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool breakA = a[i] == '\r' || a[i] == '\n';
    const bool breakB = b[j] == '\r' || b[j] == '\n';
    if (breakA != breakB) return false;
    if (!breakA) {
      if (a[i++] != b[j++]) return false;
      continue;
    }
    // One line break each: CRLF, a lone CR or a lone LF.
    i += (a[i] == '\r' && i + 1 < a.size() && a[i + 1] == '\n') ? 2 : 1;
    j += (b[j] == '\r' && j + 1 < b.size() && b[j + 1] == '\n') ? 2 : 1;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

bool ConversationWriter::sameContent(const Message& stored, const SyncedMessage& synced,
                                     bool storedBody) {
  if (!synced.envelope.from ||
      text::toLower(synced.envelope.from->email) != text::toLower(stored.from.email))
    return false;
  if (synced.envelope.subject != stored.subject) return false;
  if (std::llround(toSeconds(synced.date)) != std::llround(toSeconds(stored.date))) return false;
  // The texts when both are known, whatever their line ends: the owner's text as written has
  // line feeds, the copy a server brings back has them as CRLF.
  if (storedBody && synced.content) return sameText(synced.content->text, stored.bodyText);
  return true;
}

void ConversationWriter::prepare(SyncedThread& thread) {
  for (SyncedMessage& m : thread.messages) prepare(m);
}

void ConversationWriter::prepare(SyncedMessage& m) {
  const std::string_view text = textOf(m);
  // The message as upsert() makes it when it is new, but for the members it decides.
  Message asNew = newMessage(m, {}, {}, {});
  writeOver(asNew, m, nullptr, false);
  nlohmann::json json;
  json_detail::encode(json, asNew);
  m.prepared = SyncedMessage::Prepared{
      Triage::hasUnsubscribeText(text), snippetOf(text),
      JsonMembers(json, {"accountId", "bulkSigns", "conversationId", "id"}), asNew.searchText()};
}

std::map<std::string, SenderRule> ConversationWriter::senderRules() const {
  std::map<std::string, SenderRule> senders;
  for (auto& rule : store_.all<SenderRule>(true)) senders.emplace(rule.email, std::move(rule));
  return senders;
}

void ConversationWriter::keepSenderRules() {
  senders_ = senderRules();
  keptSenders_ = true;
  accountSeen_ = false;
}

void ConversationWriter::forgetSenderRules() {
  keptSenders_ = false;
  accountSeen_ = false;
  senders_.clear();
}

std::optional<Conversation> ConversationWriter::upsert(
    const SyncedThread& thread, const std::optional<std::string>& existingId) {
  // A thread with nothing left in it writes nothing.
  if (thread.messages.empty()) return std::nullopt;
  // The whole read-merge-write runs under the store's lock, so no other writer interleaves and no
  // reader sees half of it.
  auto held = store_.lock();
  // A write that no sync loop runs (a search on the server, a loop not yet stopped) may still
  // be under way when its account is removed: once the record is gone, nothing more of the
  // account is stored. Checked under the lock, so a removal comes wholly before or after. A
  // bulk writer holds the lock from one kept set of rules to the next, so once is enough there.
  if (!keptSenders_ || !accountSeen_) {
    if (!store_.get<Account>(accountId_)) throw ProviderError::failed("Account not found");
    accountSeen_ = keptSenders_;
  }

  // The server's messages, oldest first.
  std::vector<const SyncedMessage*> synced;
  for (const auto& m : thread.messages) synced.push_back(&m);
  std::stable_sort(
      synced.begin(), synced.end(),
      [](const SyncedMessage* a, const SyncedMessage* b) { return a->date < b->date; });

  // The conversation this thread already has, if any.
  std::optional<Conversation> stored;
  if (existingId) {
    stored = store_.get<Conversation>(*existingId);
  } else if (auto id = MailIndex::conversationId(store_, accountId_, thread.providerThreadId)) {
    stored = store_.get<Conversation>(*id);
  }
  const std::string conversationId = stored ? stored->id : newId();

  // Its stored messages, found by the server's id or by Message-ID.
  std::vector<Message> storedMessages;
  if (stored) storedMessages = store_.children<Message>(conversationId);
  std::unordered_map<std::string, size_t> byProviderId;
  std::unordered_map<std::string, std::vector<size_t>> byMessageId;  // in date order
  for (size_t i = 0; i < storedMessages.size(); ++i) {
    byProviderId[storedMessages[i].providerMessageId] = i;
    if (storedMessages[i].messageIdHeader)
      byMessageId[*storedMessages[i].messageIdHeader].push_back(i);
  }

  // Each synced message matched to a stored one, or new.
  std::vector<Message> written;
  std::vector<const SyncedMessage*> writtenFrom;
  std::vector<bool> writtenNew;
  std::unordered_map<std::string, size_t> writtenAt;  // by message id
  std::vector<const SyncedMessage*> fresh;
  // New messages of this thread by Message-ID, as indices into written: a later copy under one
  // (the owner's post in Sent and a mailing list's echo of it in the inbox) is decided against it
  // as against a stored message, so one sync shows the post once, as two syncs do.
  std::unordered_map<std::string, size_t> freshByMessageId;
  // Written entries made again from their stored form (a copy merged into a new message), and
  // those of them that kept a body the other copy brought.
  std::set<size_t> remade;
  std::set<size_t> bodyKept;
  bool attachmentFlag = false;
  placed_.clear();
  std::set<std::string> syncedLocations;
  for (const SyncedMessage* s : synced) syncedLocations.insert(s->providerMessageId);
  auto hasBody = [&](const Message& m) {
    return store_.value(MailIndex::bodyKey(m.id)).has_value();
  };
  for (const SyncedMessage* s : synced) {
    const SyncedMessage& sm = *s;
    const Message* match = nullptr;
    bool locationOnly = false;
    bool apart = false;
    if (auto it = byProviderId.find(sm.providerMessageId); it != byProviderId.end()) {
      match = &storedMessages[it->second];
    } else if (sm.envelope.messageId) {
      // The latest stored message under that Message-ID decides.
      if (auto it2 = byMessageId.find(*sm.envelope.messageId); it2 != byMessageId.end()) {
        Message& under = storedMessages[it2->second.back()];
        switch (decideByMessageId(under, sm, hasBody(under))) {
          case ByMessageId::merge:
            match = &under;
            break;
          case ByMessageId::addLocation:
            match = &under;
            locationOnly = true;
            break;
          case ByMessageId::apart:
            apart = true;
            break;
          case ByMessageId::claim: {
            // The other message stays, without the Message-ID it claimed.
            Message given = under;
            given.messageIdHeader.reset();
            if (auto at = writtenAt.find(given.id); at != writtenAt.end())
              written[at->second].messageIdHeader.reset();
            else {
              writtenAt.emplace(given.id, written.size());
              written.push_back(std::move(given));
              writtenFrom.push_back(nullptr);
              writtenNew.push_back(false);
            }
            it2->second.clear();
            byMessageId.erase(it2);
            break;
          }
        }
      }
    }
    if (!match && !apart && sm.envelope.messageId) {
      if (auto it = freshByMessageId.find(*sm.envelope.messageId); it != freshByMessageId.end()) {
        const size_t at = it->second;
        const Message& under = written[at];
        const SyncedMessage* before = writtenFrom[at];
        switch (decideByMessageId(under, sm, false)) {
          case ByMessageId::merge: {
            // The owner's copy of the new message: written over it, the new message now its.
            Message m = under;
            const bool keepBody = !sm.content && before && before->content;
            writeOver(m, sm, &under, keepBody);
            if (keepBody) bodyKept.insert(at);
            attachmentFlag = attachmentFlag || !m.attachments.empty() || sm.attachmentHint;
            std::replace(fresh.begin(), fresh.end(), before, s);
            placed_[sm.providerMessageId] = m.id;
            written[at] = std::move(m);
            writtenFrom[at] = s;
            remade.insert(at);
            continue;
          }
          case ByMessageId::addLocation:
            // The same message again: the one written stands for it.
            placed_[sm.providerMessageId] = under.id;
            continue;
          case ByMessageId::apart:
            apart = true;
            break;
          case ByMessageId::claim:
            written[at].messageIdHeader.reset();
            remade.insert(at);
            freshByMessageId.erase(it);
            break;
        }
      }
    }
    if (match && locationOnly) {
      // The stored message stays as it is; one not the owner's follows its copy's location
      // unless its own copy is here too.
      const bool stays = match->isFromMe || match->sentBy.has_value() ||
                         syncedLocations.count(match->providerMessageId) > 0;
      placed_[sm.providerMessageId] = match->id;
      if (stays) {
        if (!writtenAt.count(match->id) && !thread.partial) {
          writtenAt.emplace(match->id, written.size());
          written.push_back(*match);
          writtenFrom.push_back(nullptr);
          writtenNew.push_back(false);
        }
        continue;
      }
      auto at = writtenAt.find(match->id);
      if (at == writtenAt.end()) {
        at = writtenAt.emplace(match->id, written.size()).first;
        written.push_back(*match);
        writtenFrom.push_back(nullptr);
        writtenNew.push_back(false);
      }
      written[at->second].providerMessageId = sm.providerMessageId;
      continue;
    }
    Message m;
    if (!match) {
      m = newMessage(sm, newId(), conversationId, accountId_);
      fresh.push_back(s);
    } else if (auto at = writtenAt.find(match->id); at != writtenAt.end()) {
      m = written[at->second];
    } else {
      m = *match;
    }
    m.conversationId = conversationId;
    writeOver(m, sm, match, !sm.content && match && hasBody(m));
    // Kept apart from the message whose Message-ID it carries.
    if (apart) m.messageIdHeader.reset();
    attachmentFlag = attachmentFlag || !m.attachments.empty() || sm.attachmentHint;
    placed_[sm.providerMessageId] = m.id;
    if (match)
      if (auto at = writtenAt.find(m.id); at != writtenAt.end()) {
        written[at->second] = std::move(m);
        writtenFrom[at->second] = s;
        continue;
      }
    if (!match && m.messageIdHeader) freshByMessageId.emplace(*m.messageIdHeader, written.size());
    writtenAt.emplace(m.id, written.size());
    written.push_back(std::move(m));
    writtenFrom.push_back(s);
    writtenNew.push_back(!match);
  }

  // A copy of another sender found by its own location gives up a Message-ID the owner's
  // message holds (a full listing brings both again each time).
  std::set<std::string> ownersIds;
  for (const auto& m : storedMessages)
    if ((m.isFromMe || m.sentBy) && m.messageIdHeader) ownersIds.insert(*m.messageIdHeader);
  for (const auto& m : written)
    if ((m.isFromMe || m.sentBy) && m.messageIdHeader) ownersIds.insert(*m.messageIdHeader);
  for (auto& m : written)
    if (!m.isFromMe && !m.sentBy && m.messageIdHeader && ownersIds.count(*m.messageIdHeader))
      m.messageIdHeader.reset();

  // 6. and 7.
  std::set<std::string> writtenIds;
  for (const auto& m : written) writtenIds.insert(m.id);
  std::vector<Message> kept;
  if (thread.partial)
    for (const auto& m : storedMessages)
      if (!writtenIds.count(m.id)) kept.push_back(m);
  std::vector<const Message*> all;
  for (const auto& m : written) all.push_back(&m);
  for (const auto& m : kept) all.push_back(&m);
  std::stable_sort(all.begin(), all.end(),
                   [](const Message* a, const Message* b) { return a->date < b->date; });
  const Message& newest = *all.back();

  // Unread as the server says, else as the messages say.
  bool unread = false;
  if (thread.unread)
    unread = *thread.unread;
  else if (std::any_of(synced.begin(), synced.end(),
                       [](const SyncedMessage* s) { return s->unread; }))
    unread = true;
  else if (thread.partial)
    unread = stored ? stored->unread : false;

  // 9. and 10.
  std::set<std::string> threadLabels;
  for (const SyncedMessage* s : synced)
    threadLabels.insert(s->providerLabels.begin(), s->providerLabels.end());
  if (!keptSenders_) senders_ = senderRules();
  const std::map<std::string, SenderRule>& senders = senders_;

  auto fromAddress = [](const SyncedMessage& s) -> std::string {
    return s.envelope.from ? s.envelope.from->email : "";
  };

  // Triage reads the whole body; a message is sorted with the same inputs at most once (a new
  // thread of one message is sorted for its signs and for the conversation's state alike).
  struct Sorted {
    const SyncedMessage* message;
    const std::set<std::string>* labels;
    bool lastFromMe;
    TriageResult result;
  };
  std::vector<Sorted> sorted;
  auto sortOnce = [&](const SyncedMessage& s, const std::set<std::string>& labels,
                      bool lastFromMe) -> TriageResult {
    for (const Sorted& done : sorted)
      if (done.message == &s && done.lastFromMe == lastFromMe && *done.labels == labels)
        return done.result;
    const bool unsubscribeText =
        s.prepared ? s.prepared->unsubscribeText : Triage::hasUnsubscribeText(textOf(s));
    sorted.push_back({&s, &labels, lastFromMe,
                      Triage::sortWithTextSign(labels, lastFromMe, s.unread, fromAddress(s),
                                               s.envelope.headerNames, unsubscribeText, senders)});
    return sorted.back().result;
  };

  // New mail from others is sorted as it arrives.
  for (const SyncedMessage* s : fresh) {
    if (s->isFromMe) continue;
    const TriageResult r = sortOnce(*s, s->providerLabels, false);
    for (auto& m : written)
      if (m.providerMessageId == s->providerMessageId) {
        m.bulkSigns = r.signs;
        break;
      }
  }

  // What triage would say of a message, for the conversation's state.
  auto suggest = [&](const SyncedMessage& s) { return sortOnce(s, threadLabels, s.isFromMe); };
  Conversation c;
  if (!stored) {
    const TriageResult r = suggest(*synced.back());
    c = Conversation(conversationId, accountId_, thread.providerThreadId, "", {}, "", newest.date,
                     unread, r.state, Actor::rule(std::string(Triage::ruleActorName)), {}, false, 1,
                     false);
    Triage::start(c, r);
  } else {
    c = *stored;
    if (!fresh.empty()) {
      const SyncedMessage* latest = fresh.front();
      for (const SyncedMessage* s : fresh)
        if (s->date > latest->date) latest = s;
      // The state follows the conversation's newest message: a new message older than one
      // already there (the owner's reply found in Sent after the answer to it) changes nothing.
      std::set<std::string> freshIds;
      for (const SyncedMessage* s : fresh) freshIds.insert(s->providerMessageId);
      bool newestIsFresh = true;
      for (const Message* m : all)
        if (!freshIds.count(m->providerMessageId) && m->date > latest->date) newestIsFresh = false;
      // The owner answering a conversation a rule set aside (read elsewhere, say) makes it wait
      // for the other side, as it does when both messages come in one sync.
      if (newestIsFresh && latest->isFromMe && c.state == ConversationState::fyi &&
          c.stateSetBy.which() != Actor::Case::user)
        Triage::apply(suggest(*latest), c, latest->date);
      else if (newestIsFresh)
        Triage::onNewMessage(c, latest->isFromMe, suggest(*latest), latest->date);
    }
  }

  // The conversation's own fields from its messages.
  c.providerThreadId = thread.providerThreadId;
  for (const Message* m : all)
    if (!m->subject.empty()) {
      c.subject = m->subject;
      break;
    }
  std::vector<Person> participants;
  auto addPerson = [&](const Person& p) {
    if (p.email.empty()) return;
    for (auto& listed : participants)
      if (listed.email == p.email) {
        if (listed.name.empty()) listed.name = p.name;
        return;
      }
    participants.push_back(p);
  };
  for (const Message* m : all) {
    addPerson(m->from);
    for (const auto& p : m->to) addPerson(p);
    for (const auto& p : m->cc) addPerson(p);
  }
  c.participants = std::move(participants);
  const SyncedMessage* newestSynced = nullptr;
  for (const SyncedMessage* s : synced)
    if (s->providerMessageId == newest.providerMessageId) newestSynced = s;
  if (!newestSynced)
    c.snippet = snippetOf(newest.bodyText);
  else if (newestSynced->prepared)
    c.snippet = newestSynced->prepared->snippet;
  else
    c.snippet = snippetOf(textOf(*newestSynced));
  c.lastMessageAt = newest.date;
  c.unread = unread;
  c.trashed = thread.trashed;
  const bool allMine =
      std::all_of(all.begin(), all.end(), [](const Message* m) { return m->isFromMe; });
  c.archived = allMine ? (thread.archived && stored && stored->archived) : thread.archived;
  if (!(thread.partial && thread.userLabels.empty())) {
    c.labels = thread.userLabels;
    std::sort(c.labels.begin(), c.labels.end());
  }
  c.hasAttachments = attachmentFlag || std::any_of(kept.begin(), kept.end(), [](const Message& m) {
                       return !m.attachments.empty();
                     });
  c.messageCount = static_cast<int64_t>(all.size());
  c.lastFromMe = newest.isFromMe;

  // 14.-17. One transaction: a crash or a failed step leaves the thread as it was, never an index
  // entry without its conversation or messages that the next sync would duplicate.
  const std::string indexKey = MailIndex::threadKey(accountId_, thread.providerThreadId);
  std::vector<std::string> dropped;
  store_.transaction([&] {
    // Every error below ends this transaction: its saves need no savepoints of their own.
    const NorlStore::Covered covered = store_.cover();
    // A conversation new to the store has an id just made, which the index cannot hold yet.
    if ((!stored || store_.value(indexKey) != conversationId) &&
        !store_.setValue(conversationId, indexKey))
      throw StoreError::sqlite("cannot write " + indexKey);
    // A conversation or message new to the store has an id just made: no stored one is looked
    // for.
    if (stored) {
      // A change the owner made that the server has not taken yet stays as the owner left it.
      holdPendingChange(store_, c, all);
      store_.save(c);
    } else
      store_.saveAllRows<Conversation>(
          {NorlStore::Row{c.id, c.parentId(), static_cast<double>(c.sortKey()), encodeJson(c)}},
          [&](size_t) { return c.searchText(); }, [](size_t) { return true; }, &c);
    // A message prepared as new keeps the JSON and search text made for it.
    std::vector<NorlStore::Row> rows;
    std::vector<const std::string*> preparedTexts(written.size(), nullptr);
    rows.reserve(written.size());
    for (size_t i = 0; i < written.size(); ++i) {
      Message& m = written[i];
      std::string data;
      // A message new to the store is made from its synced one as prepare() made it.
      if (writtenNew[i] && writtenFrom[i]->prepared && !remade.count(i) &&
          m.messageIdHeader == writtenFrom[i]->envelope.messageId) {
        data = writtenFrom[i]->prepared->json.with(writerMembers(m));
        preparedTexts[i] = &writtenFrom[i]->prepared->searchText;
      } else {
        data = encodeJson(m);
      }
      rows.push_back({m.id, m.parentId(), m.sortKey(), std::move(data)});
    }
    store_.saveAllRows<Message>(
        rows,
        [&](size_t i) { return preparedTexts[i] ? *preparedTexts[i] : written[i].searchText(); },
        [&](size_t i) { return static_cast<bool>(writtenNew[i]); });
    if (!thread.partial)
      for (const auto& m : storedMessages)
        if (!writtenIds.count(m.id)) {
          store_.remove<Message>(m.id);
          store_.removeValue(MailIndex::bodyKey(m.id));
          dropped.push_back(m.id);
        }
    for (size_t i = 0; i < written.size(); ++i)
      if ((writtenFrom[i] && writtenFrom[i]->content) || bodyKept.count(i)) {
        // A message new to the store is marked without reading its mark first.
        const std::string key = MailIndex::bodyKey(written[i].id);
        if (writtenNew[i] || store_.value(key) != "1") store_.setValue(std::string("1"), key);
      }
  });

  // The files of messages that left the thread go with them, once the removal is committed (a
  // bulk ingest commits after many threads; a kill before then keeps the messages).
  if (!dropped.empty())
    store_.afterCommit([dropped = std::move(dropped)] { AttachmentFiles::removeFiles(dropped); });

  written_ = std::move(written);
  return c;
}

}  // namespace norl
