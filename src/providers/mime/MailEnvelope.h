#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/models/Person.h"
#include "core/util/Clock.h"
#include "providers/mime/MIMEHeaders.h"

namespace norl::mime {

// The addressing and threading facts of a message, read from its header block.
struct MailEnvelope {
  std::optional<Person> from;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::vector<Person> replyTo;
  std::string subject;  // encoded words decoded, trimmed
  std::optional<Date> date;
  std::optional<std::string> messageId;  // angle brackets kept
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;
  std::set<std::string> headerNames;  // lower case

  MailEnvelope() = default;
  explicit MailEnvelope(const MIMEHeaders& headers);

  // The ids this message descends from, oldest first: references, then In-Reply-To when new.
  [[nodiscard]] std::vector<std::string> ancestry() const;

  friend bool operator==(const MailEnvelope&, const MailEnvelope&) = default;
};

}  // namespace norl::mime
