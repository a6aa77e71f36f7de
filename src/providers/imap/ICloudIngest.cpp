// Ingest: fetched messages become synced messages, are threaded by Message-ID, references and
// subject, and go to the conversation writer; the thread keys and the inbox map are recorded.
#include <algorithm>
#include <cmath>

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
                                                            NorlStore& store) {
  const std::string norm = mime::MessageBuilder::normalizedSubject(message.envelope.subject);
  if (message.envelope.ancestry().empty() && norm == lowerTrimmed(message.envelope.subject))
    return std::nullopt;
  if (text::graphemeCount(norm) < 3) return std::nullopt;
  const auto id = store.value("imap.subj:" + accountId_ + ":" + norm);
  if (!id) return std::nullopt;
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
  const std::string midKey = "imap.mid:" + accountId_ + ":";
  std::vector<std::pair<uint32_t, SyncedMessage>> pairs;
  for (const IMAPFetch& f : fetched) {
    const auto uid = f.uid();
    const auto header = f.header();
    if (!uid || !header) continue;
    SyncedMessage m;
    m.envelope = mime::MailEnvelope(mime::MIMEHeaders::parseBytes(*header));
    if (auto body = bodies.find(*uid); body != bodies.end())
      m.content =
          mime::MIMEContent::extract(mime::MIMEParser::parsePart(body->second, "", "text/plain"));
    for (const auto& flag : f.flags()) m.providerLabels.insert(mime::detail::lower(flag));
    if (m.providerLabels.count("\\flagged")) m.providerLabels.insert("IMPORTANT");
    m.unread = !isSent && !m.providerLabels.count("\\seen");
    // Only the Sent mailbox proves a message is the owner's: anyone can write the owner's
    // address into From.
    m.isFromMe = isSent;
    const auto headers = mime::MIMEHeaders::parseBytes(*header);
    if (auto type = headers["Content-Type"])
      m.attachmentHint = mime::HeaderValue::parse(*type).value == "multipart/mixed";
    m.providerMessageId = IMAPLocation{mailbox, validity, *uid}.id();
    m.date = m.envelope.date ? *m.envelope.date : f.internalDate().value_or(clock_.now());
    if (m.content) m.snippet = snippetOf(m.content->text);
    pairs.emplace_back(*uid, std::move(m));
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second.date < b.second.date; });

  std::map<std::string, std::string> batch;
  auto known = [&](const std::string& id) -> std::optional<std::string> {
    if (auto it = batch.find(id); it != batch.end()) return it->second;
    const auto conversation = store.value(midKey + id);
    if (conversation && store.get<Conversation>(*conversation)) return "conv:" + *conversation;
    return std::nullopt;
  };
  // A Message-ID that a stored message with a server location already carries, from another
  // sender, is a forgery: it must neither join that thread nor pass for that message. Nothing is
  // written before every message is placed, so each conversation's messages are read once.
  std::map<std::string, std::vector<Message>> storedChildren;
  auto forged = [&](const SyncedMessage& m) {
    const auto conversation = store.value(midKey + *m.envelope.messageId);
    if (!conversation) return false;
    auto children = storedChildren.find(*conversation);
    if (children == storedChildren.end())
      children =
          storedChildren.emplace(*conversation, store.children<Message>(*conversation)).first;
    for (const auto& stored : children->second) {
      if (stored.messageIdHeader != m.envelope.messageId) continue;
      if (IMAPLocation::parse(stored.providerMessageId).mailbox.empty()) return false;
      if (stored.providerMessageId == m.providerMessageId) return false;
      const std::string sender = m.envelope.from ? mime::detail::lower(m.envelope.from->email) : "";
      return mime::detail::lower(stored.from.email) != sender;
    }
    return false;
  };

  std::vector<std::string> order;
  std::map<std::string, std::vector<std::pair<uint32_t, SyncedMessage>>> groups;
  for (auto& [uid, m] : pairs) {
    if (m.envelope.messageId && !batch.count(*m.envelope.messageId) && forged(m))
      m.envelope.messageId.reset();
    std::optional<std::string> key;
    if (m.envelope.messageId) key = known(*m.envelope.messageId);
    if (!key)
      for (const auto& id : m.envelope.ancestry())
        if ((key = known(id))) break;
    if (!key)
      if (auto id = subjectMatch(m, account, store)) key = "conv:" + *id;
    if (!key) {
      std::string root;
      if (!m.envelope.references.empty())
        root = m.envelope.references.front();
      else if (m.envelope.inReplyTo)
        root = *m.envelope.inReplyTo;
      else if (m.envelope.messageId)
        root = *m.envelope.messageId;
      else
        root = m.providerMessageId;
      key = "new:" + root;
    }
    if (m.envelope.messageId) batch[*m.envelope.messageId] = *key;
    if (!groups.count(*key)) order.push_back(*key);
    groups[*key].emplace_back(uid, std::move(m));
  }

  // Every group is one thread of the batch: its conversation, its Message-ID and subject
  // entries and its inbox places are written together or not at all, and many groups share a
  // transaction.
  std::vector<std::string> written;
  ConversationWriter writer(accountId_, store);
  IngestBatch writes(writer, store);
  for (const std::string& key : order) {
    auto& group = groups[key];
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
    for (const auto& [uid, m] : group) thread.messages.push_back(m);
    thread.archived = inInbox ? false : (existing ? existing->archived : true);
    thread.trashed = existing ? existing->trashed : false;
    if (existing) thread.userLabels = existing->labels;
    thread.partial = true;
    std::map<uint32_t, std::string> places;
    const auto conversation = writes.add(thread, existingId, [&](const Conversation& c) {
      const auto stored = store.children<Message>(c.id);
      for (const auto& [uid, m] : group) {
        if (m.envelope.messageId) store.setValue(c.id, midKey + *m.envelope.messageId);
        if (!inInbox) continue;
        for (const auto& s : stored) {
          if (s.providerMessageId == m.providerMessageId) {
            places[uid] = s.id;
            break;
          }
        }
      }
      const std::string norm = mime::MessageBuilder::normalizedSubject(c.subject);
      if (text::graphemeCount(norm) >= 3)
        store.setValue(c.id, "imap.subj:" + accountId_ + ":" + norm);
    });
    if (!conversation) continue;
    written.push_back(conversation->id);
    for (auto& [uid, id] : places) inboxMap[uid] = std::move(id);
  }
  writes.flush();
  return written;
}

}  // namespace norl::imap
