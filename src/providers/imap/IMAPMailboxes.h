#pragma once

#include <functional>
#include <optional>
#include <set>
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
  // Those of the above the server does not list, named where they would be made.
  std::set<std::string> unlisted;

  [[nodiscard]] bool listed(const std::string& name) const { return !unlisted.contains(name); }

  // The personal namespace, asked only when a mailbox carries no special-use flag.
  using Namespace = std::function<std::optional<IMAPNamespace>()>;
  // By special-use flag first, then by well-known names (any letter case) at the top or under the
  // personal namespace's prefix (under "INBOX" and its separator when the server names no
  // namespace), else the fallback under that prefix.
  [[nodiscard]] static IMAPMailboxes resolve(const std::vector<IMAPMailbox>& list,
                                             const Namespace& personal = {});
  friend bool operator==(const IMAPMailboxes&, const IMAPMailboxes&) = default;
};

}  // namespace norl::imap
