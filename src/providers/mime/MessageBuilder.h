#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/models/Person.h"
#include "providers/mime/Bytes.h"
#include "providers/mime/OutgoingMessage.h"

namespace norl::mime {

// Writes outgoing mail, and the subject and address rules the mail code shares.
struct MessageBuilder {
  MessageBuilder() = delete;

  // The message as bytes: text and its HTML rendering as multipart/alternative, inside
  // multipart/mixed when there are attachments. Boundaries "norl-alt-" / "norl-mixed-" + the seed
  // without "-". CRLF line ends throughout. Addresses are not checked here (checkAddresses is).
  [[nodiscard]] static Bytes build(const OutgoingMessage& message, std::string_view boundarySeed);
  // Throws ProviderError.failed ("\"ADDRESS\" is not a valid email address") for the first
  // person whose address fails EmailAddress::isValid.
  static void checkAddresses(const std::vector<Person>& people);
  // "Re: " + the trimmed subject, unless it already starts with "re:" in any case.
  [[nodiscard]] static std::string replySubject(std::string_view subject);
  // The threading key: lower case, without reply/forward prefixes and "[list]" tags.
  [[nodiscard]] static std::string normalizedSubject(std::string_view subject);
};

}  // namespace norl::mime
