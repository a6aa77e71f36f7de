#include "providers/imap/IMAPMailboxes.h"

#include <initializer_list>

#include "providers/mime/TextRules.h"

namespace norl::imap {
namespace {

using mime::detail::lower;

struct Found {
  std::string name;
  bool listed = true;
};

// Where the owner's mailboxes are made, with its separator at the end: "INBOX." on a server that
// keeps every mailbox under the inbox; empty where they are made at the top.
std::string prefixOf(const std::vector<IMAPMailbox>& list, const IMAPMailboxes::Namespace& personal,
                     bool& fromNamespace) {
  fromNamespace = false;
  if (personal)
    if (const auto ns = personal()) {
      fromNamespace = true;
      std::string prefix = ns->prefix;
      const std::string separator = ns->delimiter.value_or("");
      if (!prefix.empty() && !separator.empty() && !prefix.ends_with(separator))
        prefix += separator;
      return prefix;
    }
  // No namespace named: a mailbox under the inbox may still be the one looked for.
  for (const auto& box : list)
    if (lower(box.name) == "inbox" && box.delimiter && !box.delimiter->empty())
      return box.name + *box.delimiter;
  return {};
}

Found find(const std::vector<IMAPMailbox>& list, const std::string& flag,
           std::initializer_list<const char*> names, const char* fallback,
           const std::string& prefix, bool prefixIsHome) {
  for (const auto& box : list)
    if (box.flags.count(flag)) return {box.name};
  for (const char* name : names) {
    // At the top first, then under the prefix.
    for (const std::string& at : {std::string(), prefix}) {
      const std::string wanted = lower(at + name);
      for (const auto& box : list)
        if (lower(box.name) == wanted) return {box.name};
      if (prefix.empty()) break;
    }
  }
  // Made where the server makes the owner's mailboxes.
  return {(prefixIsHome ? prefix : std::string()) + fallback, false};
}

}  // namespace

IMAPMailboxes IMAPMailboxes::resolve(const std::vector<IMAPMailbox>& list,
                                     const Namespace& personal) {
  IMAPMailboxes m;
  m.inbox = "INBOX";
  const bool allFlagged = [&] {
    for (const char* flag : {"\\archive", "\\trash", "\\sent"}) {
      bool found = false;
      for (const auto& box : list) found = found || box.flags.count(flag) > 0;
      if (!found) return false;
    }
    return true;
  }();
  bool fromNamespace = false;
  const std::string prefix = allFlagged ? std::string() : prefixOf(list, personal, fromNamespace);
  auto take = [&](std::string& field, const Found& found) {
    field = found.name;
    if (!found.listed) m.unlisted.insert(found.name);
  };
  take(m.archive,
       find(list, "\\archive", {"Archive", "Archives"}, "Archive", prefix, fromNamespace));
  take(m.trash, find(list, "\\trash", {"Deleted Messages", "Trash"}, "Deleted Messages", prefix,
                     fromNamespace));
  take(m.sent,
       find(list, "\\sent", {"Sent Messages", "Sent"}, "Sent Messages", prefix, fromNamespace));
  return m;
}

}  // namespace norl::imap
