/*
 * Turns a header block into typed envelope fields, once, at construction. Each field is looked up
 * by name and handed to the address, date or encoded-word reader, and ancestry() later works from
 * the stored ids alone.
 */
#include "providers/mime/MailEnvelope.h"

#include <algorithm>

#include "providers/mime/AddressParser.h"
#include "providers/mime/EncodedWords.h"
#include "providers/mime/MailDate.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

// The view points into the header's own string, so it must not outlive h.
std::optional<std::string_view> field(const MIMEHeaders& h, std::string_view name) {
  if (const std::string* v = h.find(name)) return std::string_view(*v);
  return std::nullopt;
}

}  // namespace

MailEnvelope::MailEnvelope(const MIMEHeaders& headers) {
  std::vector<Person> fromList = AddressParser::parseList(field(headers, "From"));
  if (!fromList.empty()) from = std::move(fromList.front());
  to = AddressParser::parseList(field(headers, "To"));
  cc = AddressParser::parseList(field(headers, "Cc"));
  replyTo = AddressParser::parseList(field(headers, "Reply-To"));
  // Trimming comes after decoding, so white space that was itself encoded goes too; a missing
  // Subject becomes "".
  subject =
      std::string(detail::trimWhite(EncodedWords::decode(field(headers, "Subject").value_or(""))));
  date = MailDate::parse(field(headers, "Date"));
  if (auto ids = AddressParser::messageIds(field(headers, "Message-ID")); !ids.empty())
    messageId = std::move(ids.front());
  if (auto ids = AddressParser::messageIds(field(headers, "In-Reply-To")); !ids.empty())
    inReplyTo = std::move(ids.front());
  references = AddressParser::messageIds(field(headers, "References"));
  headerNames = headers.names();
}

std::vector<std::string> MailEnvelope::ancestry() const {
  std::vector<std::string> out = references;
  // With references a, b, an inReplyTo of b adds nothing, while c gives a, b, c.
  if (inReplyTo && std::find(out.begin(), out.end(), *inReplyTo) == out.end())
    out.push_back(*inReplyTo);
  return out;
}

}  // namespace norl::mime
