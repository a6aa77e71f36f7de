#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Account.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Person.h"
#include "core/util/Clock.h"
#include "providers/mime/Bytes.h"

namespace norl {
class NorlStore;
}

namespace norl::mime {

// One file to send, read whole into memory.
struct OutgoingAttachment {
  // Files above this size are refused when the message is built (the common limit of mail servers).
  static constexpr int64_t kMaxSize = 26214400;

  std::string filename;  // the path's last component
  std::string mimeType;  // from MIMETypes by the extension
  Bytes data;

  OutgoingAttachment() = default;
  OutgoingAttachment(std::string filename, std::string mimeType, Bytes data)
      : filename(std::move(filename)), mimeType(std::move(mimeType)), data(std::move(data)) {}

  // Whether a symbolic link at the path's last component is followed.
  enum class Links { follow, refuse };

  // Reads the file again now ("~" allowed at the start): it must still be a regular file (a link
  // at its last component followed only with Links::follow) of at most kMaxSize bytes. Throws
  // ProviderError.failed: "Cannot read the attachment NAME", or "The attachment NAME is larger
  // than 25 MB".
  [[nodiscard]] static OutgoingAttachment load(std::string_view path, Links links = Links::refuse);

  friend bool operator==(const OutgoingAttachment&, const OutgoingAttachment&) = default;
};

// A provider-neutral message ready for MessageBuilder: sender, recipients, subject, text,
// threading, attachments, date and a Message-ID.
struct OutgoingMessage {
  Person from;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::string subject;  // not yet encoded
  std::string text;
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;  // oldest first, the answered one last
  std::vector<OutgoingAttachment> attachments;
  Date date{};
  std::string messageId;  // "<uuid@domain>"

  OutgoingMessage() = default;
  // A missing messageId is made from a new UUID and the sender's domain.
  OutgoingMessage(Person from, std::vector<Person> to, std::vector<Person> cc, std::string subject,
                  std::string text, std::optional<std::string> inReplyTo,
                  std::vector<std::string> references, std::vector<OutgoingAttachment> attachments,
                  Date date, std::optional<std::string> messageId = std::nullopt);

  // The message of a draft sent from the account, answering the conversation when there is one
  // (threading and subject from its stored messages), with the draft's messageIdHeader when it has
  // a safe one. The owner's attachment paths may be links to regular files; an agent's are checked
  // again against the folders agents may attach from, with no link followed. Throws
  // ProviderError.failed for an invalid address (checked first) or the first attachment that
  // cannot be read.
  [[nodiscard]] static OutgoingMessage forDraft(const Draft& draft, const Account& account,
                                                const std::optional<Conversation>& conversation,
                                                const NorlStore& store,
                                                const Clock& clock = SystemClock::shared());

  // "<" + new lower-case UUID + "@" + the last "@"-part of the address (or "norl.local") + ">".
  [[nodiscard]] static std::string makeMessageId(std::string_view senderEmail);
  // False for a Message-ID holding white space or control characters: such an id never reaches
  // an In-Reply-To or References field, where it could end the field or start a new one.
  [[nodiscard]] static bool isSafeMessageId(std::string_view id);
};

}  // namespace norl::mime
