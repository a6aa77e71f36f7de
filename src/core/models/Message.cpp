/*
 * Stores mail messages and their attachments as JSON, builds the text they are searched by, and
 * makes Message-ID headers for new mail. Attachments have no record of their own and travel inside
 * the message through their own pair of overloads. Making a header is a free function that needs
 * only the sender's address and touches no Message.
 */
#include "core/models/Message.h"

#include "core/models/Document.h"
#include "core/util/Id.h"
#include "core/util/Text.h"

namespace norl {

// Stops the build if Message no longer meets the Document concept, instead of leaving the error to
// some distant use of it.
static_assert(Document<Message>);

void toJson(JsonOut& out, const AttachmentRef& a) {
  out.put("id", a.id)
      .put("filename", a.filename)
      .put("mimeType", a.mimeType)
      .put("size", a.size)
      .put("localPath", a.localPath);
}

void fromJson(const JsonIn& in, AttachmentRef& a) {
  a.id = in.get<std::string>("id");
  a.filename = in.get<std::string>("filename");
  a.mimeType = in.get<std::string>("mimeType");
  a.size = in.get<int64_t>("size");
  a.localPath = in.opt<std::string>("localPath");
}

Message::Message(std::string id, std::string conversationId, std::string accountId,
                 std::string providerMessageId, std::optional<std::string> messageIdHeader,
                 std::vector<std::string> references, Person from, std::vector<Person> to,
                 std::vector<Person> cc, Date date, std::string subject, std::string bodyText,
                 std::optional<std::string> bodyHTML, std::vector<AttachmentRef> attachments,
                 bool isFromMe, std::optional<Actor> sentBy)
    : id(std::move(id)),
      conversationId(std::move(conversationId)),
      accountId(std::move(accountId)),
      providerMessageId(std::move(providerMessageId)),
      messageIdHeader(std::move(messageIdHeader)),
      references(std::move(references)),
      from(std::move(from)),
      to(std::move(to)),
      cc(std::move(cc)),
      date(date),
      subject(std::move(subject)),
      bodyText(std::move(bodyText)),
      bodyHTML(std::move(bodyHTML)),
      attachments(std::move(attachments)),
      isFromMe(isFromMe),
      sentBy(std::move(sentBy)) {}

// The limit counts graphemes rather than bytes, so the cut cannot fall inside a multi-byte
// character. Only the plain text body is used; bodyHTML, the recipients and attachment names are
// not searchable through this text.
std::string Message::searchText() const {
  return subject + " " + from.name + " " + from.email + " " +
         text::graphemePrefix(bodyText, kSearchBodyCharacters);
}

void toJson(JsonOut& out, const Message& m) {
  out.put("id", m.id)
      .put("conversationId", m.conversationId)
      .put("accountId", m.accountId)
      .put("providerMessageId", m.providerMessageId)
      .put("messageIdHeader", m.messageIdHeader)
      .put("references", m.references)
      .put("from", m.from)
      .put("to", m.to)
      .put("cc", m.cc)
      .put("date", m.date)
      .put("subject", m.subject)
      .put("bodyText", m.bodyText)
      .put("bodyHTML", m.bodyHTML)
      .put("attachments", m.attachments)
      .put("isFromMe", m.isFromMe)
      .put("sentBy", m.sentBy)
      .put("providerThreadId", m.providerThreadId)
      .put("bulkSigns", m.bulkSigns);
}

// Fields read with opt() may be absent and stay empty optionals, which keeps "not known" apart
// from an empty string or list; bulkSigns, for one, can be absent or present with no entries.
void fromJson(const JsonIn& in, Message& m) {
  m.id = in.get<std::string>("id");
  m.conversationId = in.get<std::string>("conversationId");
  m.accountId = in.get<std::string>("accountId");
  m.providerMessageId = in.get<std::string>("providerMessageId");
  m.messageIdHeader = in.opt<std::string>("messageIdHeader");
  m.references = in.get<std::vector<std::string>>("references");
  m.from = in.get<Person>("from");
  m.to = in.get<std::vector<Person>>("to");
  m.cc = in.get<std::vector<Person>>("cc");
  m.date = in.get<Date>("date");
  m.subject = in.get<std::string>("subject");
  m.bodyText = in.get<std::string>("bodyText");
  m.bodyHTML = in.opt<std::string>("bodyHTML");
  m.attachments = in.get<std::vector<AttachmentRef>>("attachments");
  m.isFromMe = in.get<bool>("isFromMe");
  m.sentBy = in.opt<Actor>("sentBy");
  m.providerThreadId = in.opt<std::string>("providerThreadId");
  m.bulkSigns = in.opt<std::vector<std::string>>("bulkSigns");
}

std::string makeMessageIdHeader(std::string_view senderEmail) {
  std::string_view domain;
  size_t end = senderEmail.size();
  // The last non-empty piece between "@" signs.
  while (end > 0) {
    // The search starts at end - 1, so the sign found in the last round is not found again; the
    // loop condition keeps end above 0, without which the subtraction would wrap.
    const size_t at = senderEmail.rfind('@', end - 1);
    const size_t start = at == std::string_view::npos ? 0 : at + 1;
    if (end > start) {
      domain = senderEmail.substr(start, end - start);
      break;
    }
    // A sign at position 0 has nothing before it, so "@@" ends here with an empty domain and gets
    // "norl.local".
    if (at == std::string_view::npos || at == 0) break;
    end = at;
  }
  // domain is a view into the caller's text, so it is copied into the result here and nothing
  // returned refers to senderEmail.
  return "<" + newId() + "@" + (domain.empty() ? std::string("norl.local") : std::string(domain)) +
         ">";
}

}  // namespace norl
