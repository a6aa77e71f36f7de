// Ingest: fetched messages become synced messages, are threaded by Message-ID, references and
// subject, and go to the conversation writer; the thread keys and the inbox map are recorded.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "core/store/NorlStore.h"
#include "core/util/Text.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/ICloudShared.h"
#include "providers/mime/HeaderValue.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEHeaders.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MessageBuilder.h"
#include "providers/mime/TextRules.h"
#include "providers/support/ConversationWriter.h"
#include "providers/support/IngestBatch.h"

namespace norl::imap {

std::string snippetOf(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\r' || c == '\n') {
      flush();
      if (out.size() > 4 * 160) break;  // enough for 160 characters whatever their width
    } else {
      word += c;
    }
  }
  flush();
  return text::graphemePrefix(out, 160);
}

namespace {

std::string lowerTrimmed(std::string_view s) {
  // White space but not line breaks.
  return mime::detail::lower(mime::detail::trimSpaces(s));
}

std::set<std::string> addresses(const mime::MailEnvelope& e, const std::string& owner) {
  std::set<std::string> out;
  if (e.from) out.insert(mime::detail::lower(e.from->email));
  for (const auto& p : e.to) out.insert(mime::detail::lower(p.email));
  for (const auto& p : e.cc) out.insert(mime::detail::lower(p.email));
  out.erase(owner);
  return out;
}

}  // namespace

std::optional<std::string> ICloudMailProvider::subjectMatch(const SyncedMessage& message,
                                                            const Account& account,
                                                            NorlStore& store, Touched* reads) {
  const std::string norm = mime::MessageBuilder::normalizedSubject(message.envelope.subject);
  if (message.envelope.ancestry().empty() && norm == lowerTrimmed(message.envelope.subject))
    return std::nullopt;
  if (text::graphemeCount(norm) < 3) return std::nullopt;
  std::string key = "imap.subj:" + accountId_ + ":" + norm;
  const auto id = store.value(key);
  if (reads) reads->keys.insert(std::move(key));
  if (!id) return std::nullopt;
  if (reads) reads->conversations.insert(*id);
  const auto conversation = store.get<Conversation>(*id);
  if (!conversation) return std::nullopt;
  if (std::abs(toSeconds(message.date) - toSeconds(conversation->lastMessageAt)) >= 2592000)
    return std::nullopt;
  const auto mine = addresses(message.envelope, account.email);
  for (const auto& p : conversation->participants) {
    const std::string a = mime::detail::lower(p.email);
    if (a != account.email && mine.count(a)) return *id;
  }
  return std::nullopt;
}

std::vector<std::string> ICloudMailProvider::ingest(const std::vector<IMAPFetch>& fetched,
                                                    const std::map<uint32_t, mime::Bytes>& bodies,
                                                    const std::string& mailbox, uint32_t validity,
                                                    bool isSent, bool inInbox,
                                                    const Account& account, NorlStore& store,
                                                    InboxMap& inboxMap) {
  return ingest({Fetched{fetched, bodies, mailbox, validity, isSent, inInbox}}, account, store,
                inboxMap);
}

std::vector<std::string> ICloudMailProvider::ingest(const std::vector<Fetched>& sources,
                                                    const Account& account, NorlStore& store,
                                                    InboxMap& inboxMap) {
  IngestRun run;
  return ingest(sources, account, store, inboxMap, run);
}

std::vector<std::string> ICloudMailProvider::ingest(const std::vector<Fetched>& sources,
                                                    const Account& account, NorlStore& store,
                                                    InboxMap& inboxMap, IngestRun& run) {
  PlacedBatch placed = place(parse(sources), account, store, run, nullptr);
  return write(placed, store, inboxMap, run, nullptr);
}

std::vector<ICloudMailProvider::Placed> ICloudMailProvider::parse(
    const std::vector<Fetched>& sources) const {
  std::vector<Placed> pairs;
  for (const Fetched& source : sources)
    for (const IMAPFetch& f : source.fetched) {
      const auto uid = f.uid();
      const auto header = f.header();
      if (!uid || !header) continue;
      SyncedMessage m;
      auto headers = mime::MIMEHeaders::parseBytes(*header);
      if (auto body = source.bodies.find(*uid); body != source.bodies.end()) {
        const mime::MIMEPart root = mime::MIMEParser::parsePart(body->second, "", "text/plain");
        // Raw 8-bit Subject and From, read in the charset of the message's text.
        if (!mime::detail::isValidUtf8(*header))
          if (const auto charset = mime::MIMEParser::textCharset(root))
            headers = mime::MIMEHeaders::parseBytes(*header, *charset);
        m.content = mime::MIMEContent::extract(root);
      }
      m.envelope = mime::MailEnvelope(headers);
      for (const auto& flag : f.flags()) m.providerLabels.insert(mime::detail::lower(flag));
      if (m.providerLabels.count("\\flagged")) m.providerLabels.insert("IMPORTANT");
      m.unread = !source.isSent && !m.providerLabels.count("\\seen");
      // Only the Sent mailbox proves a message is the owner's: anyone can write the owner's
      // address into From.
      m.isFromMe = source.isSent;
      if (auto type = headers["Content-Type"])
        m.attachmentHint = mime::HeaderValue::parse(*type).value == "multipart/mixed";
      m.providerMessageId = IMAPLocation{source.mailbox, source.validity, *uid}.id();
      m.date = m.envelope.date ? *m.envelope.date : f.internalDate().value_or(clock_.now());
      if (m.content) m.snippet = snippetOf(m.content->text);
      pairs.push_back(Placed{*uid, source.inInbox, std::move(m), 0, std::nullopt, std::nullopt});
    }
  // Oldest first, in the order fetched among equal dates. The messages are large: their order is
  // worked out on indices and each is moved once, where sorting them moved each many times.
  auto older = [&](size_t a, size_t b) { return pairs[a].message.date < pairs[b].message.date; };
  std::vector<size_t> order(pairs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!std::is_sorted(order.begin(), order.end(), older)) {
    std::stable_sort(order.begin(), order.end(), older);
    std::vector<Placed> sorted;
    sorted.reserve(pairs.size());
    for (size_t i : order) sorted.push_back(std::move(pairs[i]));
    pairs = std::move(sorted);
  }
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i].seq = i;
  return pairs;
}

bool ICloudMailProvider::Touched::meets(const Touched& other) const {
  auto any = [](const std::unordered_set<std::string>& a,
                const std::unordered_set<std::string>& b) {
    const auto& [small, large] = a.size() <= b.size() ? std::tie(a, b) : std::tie(b, a);
    return std::any_of(small.begin(), small.end(),
                       [&](const std::string& k) { return large.count(k) > 0; });
  };
  return any(keys, other.keys) || any(conversations, other.conversations) ||
         any(awaited, other.awaited);
}

ICloudMailProvider::PlacedBatch ICloudMailProvider::replace(PlacedBatch placed,
                                                            const Account& account,
                                                            NorlStore& store, IngestRun& run) {
  std::vector<Placed> pairs;
  for (PlacedGroup& group : placed.groups)
    for (Placed& p : group.members) pairs.push_back(std::move(p));
  std::sort(pairs.begin(), pairs.end(),
            [](const Placed& a, const Placed& b) { return a.seq < b.seq; });
  for (Placed& p : pairs) {
    if (p.droppedId) p.message.envelope.messageId = std::move(p.droppedId);
    p.droppedId.reset();
    p.takesIdFrom.reset();
  }
  return place(std::move(pairs), account, store, run, nullptr);
}

ICloudMailProvider::PlacedBatch ICloudMailProvider::place(std::vector<Placed> pairs,
                                                          const Account& account, NorlStore& store,
                                                          IngestRun& run, Touched* reads) {
  const std::string midKey = "imap.mid:" + accountId_ + ":";
  const std::string owner = mime::detail::lower(account.email);
  PlacedBatch out;

  // Groups of this batch that turned out to be one thread: a reply naming a message placed after
  // it joins that message's group.
  std::map<std::string, std::string> joined;
  auto root = [&](std::string key) {
    for (auto it = joined.find(key); it != joined.end(); it = joined.find(key)) key = it->second;
    return key;
  };
  auto senderOf = [](const SyncedMessage& m) {
    return m.envelope.from ? mime::detail::lower(m.envelope.from->email) : std::string();
  };
  // What is read of the store (and of the awaited parents) is noted for a caller that writes an
  // earlier batch meanwhile: a batch is placed again when that batch wrote any of it.
  auto conversation = [&](const std::string& id) {
    if (reads) reads->conversations.insert(id);
    return store.get<Conversation>(id);
  };
  auto awaitedOf = [&](const std::string& id) -> std::optional<std::string> {
    if (reads) reads->awaited.insert(id);
    std::lock_guard guard(run.awaitedMutex);
    if (auto it = run.awaited.find(id); it != run.awaited.end()) return it->second;
    return std::nullopt;
  };

  struct BatchId {
    std::string key;
    std::string sender;
  };
  std::map<std::string, BatchId> batch;
  // The stored conversation of a Message-ID, read once: nothing is written while messages are
  // placed, and a Message-ID is asked for when checked for forgery and again when placed.
  std::unordered_map<std::string, std::optional<std::string>> storedOf;
  auto storedConversation = [&](const std::string& id) -> const std::optional<std::string>& {
    auto it = storedOf.find(id);
    if (it == storedOf.end()) {
      std::string key = midKey + id;
      auto value = store.value(key);
      if (reads) reads->keys.insert(std::move(key));
      it = storedOf.emplace(id, std::move(value)).first;
    }
    return it->second;
  };
  auto known = [&](const std::string& id) -> std::optional<std::string> {
    if (auto it = batch.find(id); it != batch.end()) return root(it->second.key);
    const auto& stored = storedConversation(id);
    if (stored && conversation(*stored)) return "conv:" + *stored;
    return std::nullopt;
  };
  // What a message carrying a Message-ID a stored message already carries is to it: that
  // message again (joins it), another one (kept apart: anyone can write any From and reuse any
  // Message-ID they have seen), or the owner's copy from Sent, which takes the Message-ID over
  // from another message (claim, that message's id in claimFrom). Nothing is written before
  // every message is placed, so each conversation's messages are read once.
  enum class Verdict { none, join, apart, claim };
  std::map<std::string, std::vector<Message>> storedChildren;
  auto storedVerdict = [&](const SyncedMessage& m, std::string& claimFrom) {
    const auto& stored = storedConversation(*m.envelope.messageId);
    if (!stored) return Verdict::none;
    auto children = storedChildren.find(*stored);
    if (children == storedChildren.end()) {
      if (reads) reads->conversations.insert(*stored);
      children = storedChildren.emplace(*stored, store.children<Message>(*stored)).first;
    }
    for (auto it = children->second.rbegin(); it != children->second.rend(); ++it) {
      const Message& message = *it;
      if (message.messageIdHeader != m.envelope.messageId) continue;
      if (message.providerMessageId == m.providerMessageId) return Verdict::join;
      const bool same = ConversationWriter::sameContent(message, m, false);
      if (message.isFromMe || message.sentBy)
        return m.isFromMe || same ? Verdict::join : Verdict::apart;
      if (same) return Verdict::join;
      if (!m.isFromMe) return Verdict::apart;
      claimFrom = message.id;
      return Verdict::claim;
    }
    return Verdict::none;
  };

  // Subjects of this batch's threads, for replies that name no earlier message: the group, its
  // people besides the owner and its newest date.
  struct BatchSubject {
    std::string key;
    Date last{};
  };
  std::map<std::string, BatchSubject> subjects;
  std::map<std::string, std::set<std::string>> people;
  auto batchSubjectMatch = [&](const SyncedMessage& m) -> std::optional<std::string> {
    const std::string norm = mime::MessageBuilder::normalizedSubject(m.envelope.subject);
    if (m.envelope.ancestry().empty() && norm == lowerTrimmed(m.envelope.subject))
      return std::nullopt;
    const auto it = subjects.find(norm);
    if (it == subjects.end()) return std::nullopt;
    if (std::abs(toSeconds(m.date) - toSeconds(it->second.last)) >= 2592000) return std::nullopt;
    const std::string key = root(it->second.key);
    const auto& theirs = people[key];
    for (const auto& a : addresses(m.envelope, owner))
      if (theirs.count(a)) return key;
    return std::nullopt;
  };

  // Who a Message-ID of this batch belongs to: the owner's copy from Sent when there is one (every
  // recipient knows the owner's Message-IDs), else its earliest message. Another copy under it
  // is kept apart unless it is the same message, as a stored one's is.
  auto sameHeaders = [&](const SyncedMessage& a, const SyncedMessage& b) {
    return senderOf(a) == senderOf(b) && a.envelope.subject == b.envelope.subject &&
           std::llround(toSeconds(a.date)) == std::llround(toSeconds(b.date));
  };
  std::map<std::string, const SyncedMessage*> claimed;
  for (const auto& [id, copy] : run.ownersIds) claimed.emplace(id, &copy);
  for (const Placed& p : pairs)
    if (p.message.envelope.messageId && p.message.isFromMe)
      claimed.emplace(*p.message.envelope.messageId, &p.message);
  for (const Placed& p : pairs)
    if (p.message.envelope.messageId) claimed.emplace(*p.message.envelope.messageId, &p.message);

  std::vector<std::string> keys(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    SyncedMessage& m = pairs[i].message;
    Verdict verdict = Verdict::none;
    if (m.envelope.messageId) {
      const SyncedMessage* claimant = claimed[*m.envelope.messageId];
      std::string claimFrom;
      if (!batch.count(*m.envelope.messageId)) verdict = storedVerdict(m, claimFrom);
      if (verdict == Verdict::claim) pairs[i].takesIdFrom = claimFrom;
      if (verdict == Verdict::apart ||
          (claimant != &m && !m.isFromMe && !sameHeaders(*claimant, m))) {
        pairs[i].droppedId = std::move(m.envelope.messageId);
        m.envelope.messageId.reset();
      }
    }
    std::optional<std::string> key;
    // The owner's copy taking its Message-ID over threads by its own references.
    if (m.envelope.messageId && verdict != Verdict::claim) key = known(*m.envelope.messageId);
    if (!key)
      for (const auto& id : m.envelope.ancestry()) {
        if ((key = known(id))) break;
        // Named by a message an earlier batch of this sync wrote, as this one is.
        if ((key = awaitedOf(id))) break;
      }
    // A message an earlier batch of this sync named as its parent joins that message's thread.
    if (!key && m.envelope.messageId) key = awaitedOf(*m.envelope.messageId);
    if (!key) key = batchSubjectMatch(m);
    if (!key)
      if (auto id = subjectMatch(m, account, store, reads)) key = "conv:" + *id;
    if (!key) {
      std::string first;
      if (!m.envelope.references.empty())
        first = m.envelope.references.front();
      else if (m.envelope.inReplyTo)
        first = *m.envelope.inReplyTo;
      else if (m.envelope.messageId && verdict != Verdict::claim)
        first = *m.envelope.messageId;
      else
        first = m.providerMessageId;
      key = root("new:" + first);
    }
    if (m.envelope.messageId) batch.emplace(*m.envelope.messageId, BatchId{*key, senderOf(m)});
    keys[i] = *key;
    const auto mine = addresses(m.envelope, owner);
    people[*key].insert(mine.begin(), mine.end());
    const std::string norm = mime::MessageBuilder::normalizedSubject(m.envelope.subject);
    if (text::graphemeCount(norm) >= 3) subjects[norm] = {*key, m.date};
  }
  // A reply placed before the message it names (an earlier date, or clock skew between senders)
  // joins that message's group; two stored conversations are never joined.
  for (size_t i = 0; i < pairs.size(); ++i)
    for (const auto& id : pairs[i].message.envelope.ancestry()) {
      const auto it = batch.find(id);
      if (it == batch.end()) continue;
      const std::string mine = root(keys[i]);
      const std::string theirs = root(it->second.key);
      if (mine == theirs) continue;
      if (mine.rfind("new:", 0) == 0)
        joined[mine] = theirs;
      else if (theirs.rfind("new:", 0) == 0)
        joined[theirs] = mine;
    }

  // The stored form of each message is made here, where threading has settled its Message-ID:
  // a batch placed while another is written is then not made by the writer.
  for (Placed& p : pairs) ConversationWriter::prepare(p.message);

  std::map<std::string, size_t> groupOf;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string key = root(keys[i]);
    auto [at, added] = groupOf.emplace(key, out.groups.size());
    if (added) out.groups.push_back(PlacedGroup{key, {}});
    out.groups[at->second].members.push_back(std::move(pairs[i]));
  }
  for (auto& [id, _] : batch) out.ids.insert(id);
  return out;
}

std::vector<std::string> ICloudMailProvider::write(PlacedBatch& placed, NorlStore& store,
                                                   InboxMap& inboxMap, IngestRun& run,
                                                   Touched* writes, IngestBatch* open) {
  const std::string midKey = "imap.mid:" + accountId_ + ":";
  // Every group is one thread of the batch: its conversation, its Message-ID and subject
  // entries and its inbox places are written together or not at all, and many groups share a
  // transaction.
  std::vector<std::string> written;
  // One commit for the whole batch where it is written quickly: each commit writes out every
  // index page the batch touched.
  std::optional<ConversationWriter> ownWriter;
  std::optional<IngestBatch> ownBatch;
  if (!open) {
    ownWriter.emplace(accountId_, store);
    ownBatch.emplace(
        *ownWriter, store,
        IngestBatch::Limits{std::max<size_t>(ingestBatch, 1), std::chrono::milliseconds(500)});
  }
  IngestBatch& batch = open ? *open : *ownBatch;
  ConversationWriter& writer = batch.writer();
  for (PlacedGroup& group : placed.groups) {
    const std::string& key = group.key;
    std::optional<std::string> existingId;
    std::optional<Conversation> existing;
    if (key.rfind("conv:", 0) == 0) {
      existingId = key.substr(5);
      existing = store.get<Conversation>(*existingId);
    }
    SyncedThread thread;
    thread.providerThreadId = existing && !existing->providerThreadId.empty()
                                  ? existing->providerThreadId
                                  : key.substr(4);
    bool inInbox = false;
    // Moved, not copied: from here on each message is read from the thread, in the group's order.
    thread.messages.reserve(group.members.size());
    for (Placed& p : group.members) {
      thread.messages.push_back(std::move(p.message));
      inInbox = inInbox || p.inInbox;
    }
    thread.archived = inInbox ? false : (existing ? existing->archived : true);
    // Back in the inbox from Archive or the trash, where the refresh found none of its messages:
    // read or unread as the server has the messages now (as the next refresh reads them), not as
    // Norl last saw it.
    if (inInbox && existing && (existing->archived || existing->trashed))
      thread.unread = std::any_of(thread.messages.begin(), thread.messages.end(),
                                  [](const SyncedMessage& m) { return m.unread; });
    // Back in the inbox, it is out of the trash too.
    thread.trashed = !inInbox && existing && existing->trashed;
    if (existing) thread.userLabels = existing->labels;
    thread.partial = true;
    std::map<uint32_t, std::string> places;
    const auto conversation = batch.add(thread, existingId, [&](const Conversation& c) {
      // Where each message the writer saved now is, as the store holds it (of two saves of one
      // message the later), without reading the conversation's messages back.
      const auto& byLocation = writer.lastPlaced();
      for (size_t j = 0; j < group.members.size(); ++j) {
        const SyncedMessage& m = thread.messages[j];
        if (const auto& from = group.members[j].takesIdFrom)
          if (auto other = store.get<Message>(*from);
              other && other->messageIdHeader == m.envelope.messageId) {
            other->messageIdHeader.reset();
            store.save(*other);
            if (writes) writes->conversations.insert(other->conversationId);
          }
        if (m.envelope.messageId) {
          std::string entry = midKey + *m.envelope.messageId;
          store.setValue(c.id, entry);
          if (writes) writes->keys.insert(std::move(entry));
        }
        if (!group.members[j].inInbox) continue;
        if (auto at = byLocation.find(m.providerMessageId); at != byLocation.end())
          places[group.members[j].uid] = at->second;
      }
      const std::string norm = mime::MessageBuilder::normalizedSubject(c.subject);
      if (text::graphemeCount(norm) >= 3) {
        std::string entry = "imap.subj:" + accountId_ + ":" + norm;
        store.setValue(c.id, entry);
        if (writes) writes->keys.insert(std::move(entry));
      }
      if (writes) writes->conversations.insert(c.id);
    });
    if (!conversation) continue;
    written.push_back(conversation->id);
    for (const auto& [uid, id] : places) inboxMap.assign(uid, id);
    // A parent found nowhere may come in a later batch of this sync (the owner's message in Sent
    // after the answer to it in the inbox): it then joins this conversation. Every message the
    // references name counts, not only the last: a thread's early message may be the one missing.
    if (run.more)
      for (const SyncedMessage& m : thread.messages)
        for (const std::string& parent : m.envelope.ancestry())
          if (!placed.ids.count(parent) && !store.value(midKey + parent)) {
            if (writes) writes->awaited.insert(parent);
            std::lock_guard guard(run.awaitedMutex);
            run.awaited.emplace(parent, "conv:" + conversation->id);
          }
  }
  if (!open) batch.flush();
  return written;
}

}  // namespace norl::imap
