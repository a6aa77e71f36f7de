// Message bodies and attachments loaded on demand, and finding a stored message on the server.
#include "core/store/NorlStore.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/ICloudShared.h"
#include "providers/mime/Base64.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEHeaders.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MailEnvelope.h"
#include "providers/mime/QuotedPrintable.h"
#include "providers/mime/TextRules.h"
#include "providers/support/AttachmentFiles.h"

namespace norl::imap {

std::optional<uint32_t> findByMessageId(IMAPClient& client, const Message& message,
                                        const std::set<uint32_t>& passOver) {
  if (!message.messageIdHeader) return std::nullopt;
  auto uids = client.uidSearch(searchCriteria("HEADER Message-ID", *message.messageIdHeader));
  std::erase_if(uids, [&](uint32_t uid) { return passOver.count(uid) > 0; });
  if (uids.empty()) return std::nullopt;
  const std::string sender = mime::detail::lower(message.from.email);
  if (sender.empty()) return uids.back();
  // Anyone can send a message under a Message-ID they have seen: only one from the same sender
  // stands for the stored message.
  std::map<uint32_t, bool> agrees;
  for (const auto& run : IMAPClient::uidRuns(uids, IMAPClient::kMaxExpand))
    for (const auto& f :
         client.uidFetch(IMAPClient::uidSet(run), "(UID BODY.PEEK[HEADER.FIELDS (FROM)])")) {
      const auto uid = f.uid();
      const IMAPValue* v = f.item("BODY[HEADER.FIELDS (FROM)]");
      if (!uid || !v || !v->data()) continue;
      const mime::MailEnvelope e(mime::MIMEHeaders::parseBytes(*v->data()));
      agrees[*uid] = e.from && mime::detail::lower(e.from->email) == sender;
    }
  for (auto it = uids.rbegin(); it != uids.rend(); ++it)
    if (agrees[*it]) return *it;
  return std::nullopt;
}

namespace {

// Whether the selected mailbox's message at the UID is the stored one, by what ingest recorded of
// it. A stored Message-ID must be the same; one the store dropped (a copy kept apart from a
// message under the same Message-ID) is not asked for.
bool isAt(IMAPClient& client, const Message& message, uint32_t uid) {
  const MessageIdentity stored = identityOf(message);
  for (const auto& f : client.uidFetch(std::to_string(uid), kIdentityItems)) {
    if (f.uid() != uid) continue;
    const auto there = identityOf(f);
    return there && there->sender == stored.sender && there->subject == stored.subject &&
           there->seconds == stored.seconds &&
           (!stored.messageId || there->messageId == stored.messageId);
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::string, uint32_t>> ICloudMailProvider::locate(
    const Message& message, const std::vector<std::string>& mailboxes, Session& session) {
  const IMAPLocation at = IMAPLocation::parse(message.providerMessageId);
  // A mailbox the server refuses (renamed or deleted by another client) is passed over: the
  // message may lie in another.
  bool recordedRefused = false;
  if (!at.mailbox.empty() && at.validity && at.uid) {
    const auto info = selectIfThere(session, at.mailbox);
    if (info && info->uidValidity == *at.validity) return std::pair{at.mailbox, *at.uid};
    recordedRefused = !info;
  }
  // A renamed mailbox keeps its UIDVALIDITY and UIDs, so the message may lie at its recorded UID
  // in the mailbox that holds it now. UIDVALIDITY is not unique across mailboxes: the message
  // there is taken only when it is the stored one.
  if (!message.messageIdHeader && !recordedRefused) return std::nullopt;
  std::vector<std::string> candidates;
  if (!at.mailbox.empty() && !recordedRefused) candidates.push_back(at.mailbox);
  for (const auto& m : mailboxes)
    if (m != at.mailbox) candidates.push_back(m);
  for (const auto& candidate : candidates) {
    const auto info = selectIfThere(session, candidate);
    if (!info) continue;
    if (recordedRefused && info->uidValidity == *at.validity &&
        isAt(session.client, message, *at.uid))
      return std::pair{candidate, *at.uid};
    if (auto uid = findByMessageId(session.client, message)) return std::pair{candidate, *uid};
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> searchList(const IMAPMailboxes& b) {
  return {b.inbox, b.archive, b.sent, b.trash};
}

std::optional<mime::Bytes> wholeBody(IMAPClient& client, uint32_t uid) {
  for (const auto& f : client.uidFetch(std::to_string(uid), "(UID BODY.PEEK[])")) {
    if (f.uid() != uid) continue;
    return f.body();
  }
  return std::nullopt;
}

bool isPartNumber(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

}  // namespace

void ICloudMailProvider::loadMessages(const Conversation& conversation, NorlStore& store) {
  std::vector<Message> pending;
  for (auto& m : store.children<Message>(conversation.id))
    if (!store.value("body:" + m.id)) pending.push_back(std::move(m));
  if (pending.empty()) return;

  bool attachments = false;
  session(store, [&](Session& s, const Account&) {
    for (Message& m : pending) {
      const auto found = locate(m, searchList(s.boxes), s);
      if (!found) {
        Log::mail.error("Cannot find message %{public}s on the iCloud server", m.id);
        continue;
      }
      const auto raw = wholeBody(s.client, found->second);
      if (!raw) {
        Log::mail.error("iCloud returned no body for %{public}s %u", found->first, found->second);
        continue;
      }
      const auto content =
          mime::MIMEContent::extract(mime::MIMEParser::parsePart(*raw, "", "text/plain"));
      // The body joins the message as the store holds it now: a sync may have recorded another
      // location while the body was on its way, or removed the message (a removed account's
      // mail, a message gone from the server), which must not come back.
      const auto kept = store.update<Message>(m.id, [&](Message& now) {
        now.bodyText = content.text;
        now.bodyHTML = content.html;
        now.attachments = content.attachments;
      });
      if (!kept) continue;
      store.setValue("1", "body:" + m.id);
      attachments = attachments || !content.attachments.empty();
    }
  });

  const auto messages = store.children<Message>(conversation.id);
  if (messages.empty()) return;
  const Message* latest = &messages.front();
  for (const auto& m : messages)
    if (m.date > latest->date) latest = &m;
  const std::string snippet = snippetOf(latest->bodyText);
  store.update<Conversation>(conversation.id, [&](Conversation& c) {
    c.snippet = snippet;
    if (attachments) c.hasAttachments = true;
  });
}

mime::Bytes ICloudMailProvider::decodeTransfer(std::string_view bytes,
                                               const std::optional<std::string>& encoding) {
  if (!encoding) return mime::Bytes(bytes);
  std::string_view e = *encoding;
  while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
  while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
  const std::string name = text::asciiLower(e);
  if (name == "base64") return mime::Base64::decodeLenient(bytes);
  if (name == "quoted-printable") return mime::QuotedPrintable::decode(bytes, false);
  return mime::Bytes(bytes);
}

std::string ICloudMailProvider::downloadAttachment(std::string_view messageId,
                                                   std::string_view attachmentId,
                                                   NorlStore& store) {
  const auto found =
      AttachmentFiles::find(std::string(messageId), std::string(attachmentId), store);
  if (auto path = AttachmentFiles::existing(found.message, found.index, store)) return *path;
  const std::string id(attachmentId);
  mime::Bytes bytes;
  session(store, [&](Session& s, const Account&) {
    const auto at = locate(found.message, searchList(s.boxes), s);
    if (!at) {
      Log::mail.error("Cannot find message %{public}s on the iCloud server", found.message.id);
      throw ProviderError::failed("The message is no longer on the server");
    }
    if (isPartNumber(id)) {
      for (const auto& f :
           s.client.uidFetch(std::to_string(at->second),
                             "(UID BODY.PEEK[" + id + ".MIME] BODY.PEEK[" + id + "])")) {
        if (f.uid() != at->second) continue;
        const IMAPValue* body = f.item("BODY[" + id + "]");
        if (!body || !body->data()) break;
        const IMAPValue* mimeHeader = f.item("BODY[" + id + ".MIME]");
        const mime::Bytes block = mimeHeader && mimeHeader->data() ? *mimeHeader->data() : "";
        const auto headers = mime::MIMEHeaders::parseBytes(block);
        bytes = decodeTransfer(*body->data(), headers["Content-Transfer-Encoding"]);
        return;
      }
    }
    const auto raw = wholeBody(s.client, at->second);
    const mime::MIMEPart root = mime::MIMEParser::parsePart(raw.value_or(""), "", "text/plain");
    const mime::MIMEPart* part = raw ? AttachmentFiles::part(id, root) : nullptr;
    if (!part) {
      Log::mail.error("iCloud has no part %{public}s in %{public}s %u", id, at->first, at->second);
      throw ProviderError::failed("Attachment not found");
    }
    bytes = part->body;
  });
  return AttachmentFiles::save(bytes, found.message, found.index, store);
}

}  // namespace norl::imap
