#pragma once

#include <string>
#include <vector>

#include "providers/imap/IMAPResponse.h"

namespace norl::imap {

// The four mailboxes the provider uses, named as the server spells them.
struct IMAPMailboxes {
  std::string inbox = "INBOX";
  std::string archive = "Archive";
  std::string trash = "Deleted Messages";
  std::string sent = "Sent Messages";

  // By special-use flag first, then by well-known names (any letter case), else the fallback.
  [[nodiscard]] static IMAPMailboxes resolve(const std::vector<IMAPMailbox>& list);
  friend bool operator==(const IMAPMailboxes&, const IMAPMailboxes&) = default;
};

}  // namespace norl::imap
