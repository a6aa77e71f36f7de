/*
 * Builds drafts, stores them as JSON, tells which attachments came from an agent and computes a
 * content version. The version is a hash of the draft's own JSON form, so toJson affects more than
 * storage: a field added there also changes versions unless version() neutralises it first.
 */
#include "core/models/Draft.h"

#include <algorithm>

#include "core/models/Document.h"
#include "core/secrets/Crypto.h"

namespace norl {

static_assert(Document<Draft>);

Draft::Draft(std::string id, std::optional<std::string> conversationId, std::string accountId,
             std::vector<Person> to, std::vector<Person> cc, std::string subject, std::string body,
             std::vector<std::string> attachmentPaths, Actor author, const Clock& clock)
    : id(std::move(id)),
      conversationId(std::move(conversationId)),
      accountId(std::move(accountId)),
      to(std::move(to)),
      cc(std::move(cc)),
      subject(std::move(subject)),
      body(std::move(body)),
      attachmentPaths(std::move(attachmentPaths)),
      author(std::move(author)),
      createdAt(clock.now()),
      updatedAt(clock.now()) {}

// With an agent as author, every path counts, even one not attached. Otherwise the path must match
// a listed one character for character.
bool Draft::isAgentPath(std::string_view path) const {
  return author.isAgent() || std::find(agentAttachmentPaths.begin(), agentAttachmentPaths.end(),
                                       path) != agentAttachmentPaths.end();
}

std::string Draft::version() const {
  // Blanks on a copy whatever is not content: who saved it, when, which paths an agent gave and
  // the Message-ID. Choosing a Message-ID before sending therefore leaves the version as it was.
  Draft content = *this;
  content.author = Actor::user();
  content.createdAt = content.updatedAt = Date{};
  content.agentAttachmentPaths.clear();
  content.messageIdHeader.reset();
  const auto digest = crypto::sha256(encodeJson(content));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The first 8 bytes of the digest become 16 lower-case hex digits, high half first: byte 0xA7
  // gives "a7".
  for (size_t i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

void toJson(JsonOut& out, const Draft& d) {
  out.put("id", d.id)
      .put("conversationId", d.conversationId)
      .put("accountId", d.accountId)
      .put("to", d.to)
      .put("cc", d.cc)
      .put("subject", d.subject)
      .put("body", d.body)
      .put("attachmentPaths", d.attachmentPaths)
      .put("agentAttachmentPaths",
           d.agentAttachmentPaths.empty() ? std::nullopt : std::optional(d.agentAttachmentPaths))
      .put("author", d.author)
      .put("createdAt", d.createdAt)
      .put("updatedAt", d.updatedAt)
      .put("messageIdHeader", d.messageIdHeader);
}

void fromJson(const JsonIn& in, Draft& d) {
  d.id = in.get<std::string>("id");
  d.conversationId = in.opt<std::string>("conversationId");
  d.accountId = in.get<std::string>("accountId");
  d.to = in.get<std::vector<Person>>("to");
  d.cc = in.get<std::vector<Person>>("cc");
  d.subject = in.get<std::string>("subject");
  d.body = in.get<std::string>("body");
  d.attachmentPaths = in.get<std::vector<std::string>>("attachmentPaths");
  d.agentAttachmentPaths =
      in.getOr<std::vector<std::string>>("agentAttachmentPaths", std::vector<std::string>{});
  d.author = in.get<Actor>("author");
  d.createdAt = in.get<Date>("createdAt");
  d.updatedAt = in.get<Date>("updatedAt");
  d.messageIdHeader = in.opt<std::string>("messageIdHeader");
}

}  // namespace norl
