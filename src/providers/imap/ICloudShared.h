#pragma once

// Steps the provider's operations share, private to the provider's files.

#include <optional>
#include <string>
#include <string_view>

#include "core/models/Message.h"
#include "providers/imap/IMAPClient.h"

namespace norl::imap {

// A body text made one line: line breaks and runs of spaces become one space; 160 characters.
[[nodiscard]] std::string snippetOf(std::string_view text);
// The highest UID in the selected mailbox carrying the message's Message-ID from its sender.
[[nodiscard]] std::optional<uint32_t> findByMessageId(IMAPClient& client, const Message& message);

}  // namespace norl::imap
