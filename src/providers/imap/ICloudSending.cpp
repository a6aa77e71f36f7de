// Sending over SMTP with a copy filed in Sent, and search on the server.
#include <algorithm>

#include "core/store/NorlStore.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MessageBuilder.h"
#include "providers/mime/OutgoingMessage.h"
#include "providers/smtp/SMTPClient.h"

namespace norl::imap {

Message ICloudMailProvider::send(const Draft& draft, NorlStore& store) {
  const auto account = store.get<Account>(accountId_);
  if (!account) throw ProviderError::failed("Account not found");
  const auto password = password_();
  if (!password || password->empty()) throw ProviderError::needsSignIn("No saved iCloud password");
  std::optional<Conversation> conversation;
  if (draft.conversationId) conversation = store.get<Conversation>(*draft.conversationId);

  const mime::OutgoingMessage outgoing =
      mime::OutgoingMessage::forDraft(draft, *account, conversation, store, clock_);
  const mime::Bytes bytes = mime::MessageBuilder::build(outgoing, newId());
  std::vector<std::string> recipients;
  for (const auto* list : {&draft.to, &draft.cc})
    for (const auto& p : *list)
      if (std::find(recipients.begin(), recipients.end(), p.email) == recipients.end())
        recipients.push_back(p.email);
  // A copy filed by an earlier try whose verdict never came: sent now, the message keeps that
  // copy (and its conversation) rather than filing a second one.
  const std::string unconfirmedKey = unconfirmedCopyKey(outgoing.messageId);
  const auto earlierCopy = store.value(unconfirmedKey);
  // The server took the whole message but its verdict never came: the copy is filed all the same,
  // so that Sent shows what may have left, and the failure is passed on with what to look for.
  bool unconfirmed = false;
  try {
    smtp_->submit(account->email, recipients, bytes, account->email, *password);
  } catch (const ProviderError& e) {
    if (e.code() != ProviderError::Case::failed || e.message() != smtp::kMayHaveBeenSent) throw;
    unconfirmed = true;
  }

  auto fileCopy = [&] {
    IMAPLocation filed;
    try {
      session(store, [&](Session& s, const Account&) {
        const auto stored = s.client.append(s.boxes.sent, {"\\Seen"}, bytes);
        filed = IMAPLocation{s.boxes.sent, std::nullopt, std::nullopt};
        if (stored) {
          filed.validity = stored->first;
          filed.uid = stored->second;
        }
      });
    } catch (const std::exception& e) {
      Log::mail.error("Message sent but the copy to Sent failed: %{public}s", e.what());
      filed = IMAPLocation{};
    }
    return filed;
  };
  const IMAPLocation location = earlierCopy ? IMAPLocation::parse(*earlierCopy) : fileCopy();

  if (unconfirmed) {
    if (location.mailbox.empty()) throw ProviderError::failed(smtp::kMayHaveBeenSent);
    // Norl's own copy: finding it in Sent proves nothing of the send.
    store.setValue(location.id(), unconfirmedKey);
    // Its copy threads with the conversation it answers when a sync takes it in.
    if (conversation)
      store.setValue(conversation->id, "imap.mid:" + accountId_ + ":" + outgoing.messageId);
    throw ProviderError::failed(
        "The connection was lost after the message was handed over. It may have been sent: its "
        "copy is in Sent, unconfirmed; ask a recipient before sending it again");
  }
  store.removeValue(unconfirmedKey);
  // One conversation for one Message-ID: the earlier copy's, when a sync took it in meanwhile.
  const std::string midKey = "imap.mid:" + accountId_ + ":" + outgoing.messageId;
  std::string conversationId;
  if (conversation)
    conversationId = conversation->id;
  else if (auto known = earlierCopy ? store.value(midKey) : std::nullopt;
           known && store.get<Conversation>(*known))
    conversationId = *known;
  else
    conversationId = newId();
  store.setValue(conversationId, midKey);
  Message m;
  m.id = newId();
  if (earlierCopy)
    for (const auto& stored : store.children<Message>(conversationId))
      if (stored.isFromMe && stored.messageIdHeader == outgoing.messageId) m.id = stored.id;
  m.conversationId = conversationId;
  m.accountId = accountId_;
  m.providerMessageId = location.id();
  m.messageIdHeader = outgoing.messageId;
  m.references = outgoing.references;
  m.from = outgoing.from;
  m.to = outgoing.to;
  m.cc = outgoing.cc;
  m.date = outgoing.date;
  m.subject = outgoing.subject;
  m.bodyText = outgoing.text;
  // The sent message lists its attachments as the filed copy numbers them, so they can be
  // opened from it later.
  if (!outgoing.attachments.empty())
    m.attachments = mime::MIMEContent::extract(mime::MIMEParser::parsePart(bytes, "", "text/plain"))
                        .attachments;
  m.isFromMe = true;
  return m;
}

std::vector<std::string> ICloudMailProvider::serverSearch(std::string_view text, NorlStore& store) {
  std::vector<std::string> ids;
  session(store, [&](Session& s, const Account& account) {
    InboxMap inboxMap = loadInboxMap(store);
    for (const std::string& mailbox : {s.boxes.inbox, s.boxes.archive}) {
      IMAPSelectInfo info;
      try {
        info = s.select(mailbox);
      } catch (const IMAPError& e) {
        if (e.code() != IMAPError::Case::no) throw;
        Log::mail.info("Mailbox %{public}s cannot be selected: %{public}s", mailbox, e.message());
        continue;
      }
      auto uids = s.client.uidSearch(searchCriteria("TEXT", std::string(text)));
      if (uids.size() > 30) uids.erase(uids.begin(), uids.end() - 30);
      const auto headers = fetchHeaders(s.client, uids);
      for (auto& id : ingest(headers, {}, mailbox, info.uidValidity, false,
                             mailbox == s.boxes.inbox, account, store, inboxMap))
        ids.push_back(std::move(id));
    }
    saveInboxMap(inboxMap, store);
  });
  std::vector<std::string> unique;
  for (auto& id : ids)
    if (std::find(unique.begin(), unique.end(), id) == unique.end())
      unique.push_back(std::move(id));
  return unique;
}

std::string ICloudMailProvider::unconfirmedCopyKey(std::string_view messageIdHeader) const {
  return "imap.unconfirmed:" + accountId_ + ":" + std::string(messageIdHeader);
}

SentMailLookup ICloudMailProvider::findSentMessage(std::string_view messageIdHeader,
                                                   NorlStore& store) {
  const std::string wanted(messageIdHeader);
  if (wanted.empty()) return SentMailLookup::notKnown();
  // The copy Norl filed itself while the send's verdict never came tells nothing.
  if (store.value(unconfirmedCopyKey(wanted))) return SentMailLookup::notKnown();
  std::optional<Message> found;
  bool searched = false;
  session(store, [&](Session& s, const Account& account) {
    if (s.boxes.sent.empty()) return;
    const IMAPSelectInfo info = s.select(s.boxes.sent);
    searched = true;
    const auto uids = s.client.uidSearch(searchCriteria("HEADER Message-ID", wanted));
    if (uids.empty()) return;
    // Our own Message-ID: the newest copy filed in Sent stands for the message.
    InboxMap inboxMap = loadInboxMap(store);
    const auto headers = fetchHeaders(s.client, {uids.back()});
    const auto conversations =
        ingest(headers, {}, s.boxes.sent, info.uidValidity, true, false, account, store, inboxMap);
    saveInboxMap(inboxMap, store);
    for (const auto& id : conversations)
      for (auto& m : store.children<Message>(id))
        if (m.messageIdHeader == wanted && m.isFromMe) {
          found = std::move(m);
          return;
        }
  });
  if (found) return SentMailLookup::found(std::move(*found));
  return searched ? SentMailLookup::notFound() : SentMailLookup::notKnown();
}

}  // namespace norl::imap
