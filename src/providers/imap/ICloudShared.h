#pragma once

// Steps the provider's operations share, private to the provider's files.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/models/Message.h"
#include "providers/imap/IMAPClient.h"

namespace norl::imap {

// A body text made one line: line breaks and runs of spaces become one space; 160 characters.
[[nodiscard]] std::string snippetOf(std::string_view text);
// The header fields that tell one message from another, as fetched and as answered.
inline constexpr const char* kIdentityItems =
    "(UID INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID FROM DATE SUBJECT)])";
inline constexpr const char* kIdentityItem = "BODY[HEADER.FIELDS (MESSAGE-ID FROM DATE SUBJECT)]";

// What tells a message from the others, as ingest records it: its Message-ID, its sender
// (lower-cased), its subject and its date to the second.
struct MessageIdentity {
  std::optional<std::string> messageId;
  std::string sender;
  std::string subject;
  long long seconds = 0;
};
// Read from a fetch of kIdentityItems; none when the fetch lacks the fields or any date.
[[nodiscard]] std::optional<MessageIdentity> identityOf(const IMAPFetch& fetch);
// Read from header text the fetch brought (with its arrival date).
[[nodiscard]] std::optional<MessageIdentity> identityOf(std::string_view header,
                                                        const IMAPFetch& fetch);
// The stored message's own.
[[nodiscard]] MessageIdentity identityOf(const Message& message);

// The highest UID in the selected mailbox carrying the message's Message-ID from its sender,
// those passed over apart.
[[nodiscard]] std::optional<uint32_t> findByMessageId(IMAPClient& client, const Message& message,
                                                      const std::set<uint32_t>& passOver = {});

}  // namespace norl::imap
