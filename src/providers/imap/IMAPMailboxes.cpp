#include "providers/imap/IMAPMailboxes.h"

#include <initializer_list>

#include "providers/mime/TextRules.h"

namespace norl::imap {
namespace {

std::string find(const std::vector<IMAPMailbox>& list, const std::string& flag,
                 std::initializer_list<const char*> names, const char* fallback) {
  for (const auto& box : list)
    if (box.flags.count(flag)) return box.name;
  for (const char* name : names) {
    const std::string wanted = mime::detail::lower(name);
    for (const auto& box : list)
      if (mime::detail::lower(box.name) == wanted) return box.name;
  }
  return fallback;
}

}  // namespace

IMAPMailboxes IMAPMailboxes::resolve(const std::vector<IMAPMailbox>& list) {
  IMAPMailboxes m;
  m.inbox = "INBOX";
  m.archive = find(list, "\\archive", {"Archive", "Archives"}, "Archive");
  m.trash = find(list, "\\trash", {"Deleted Messages", "Trash"}, "Deleted Messages");
  m.sent = find(list, "\\sent", {"Sent Messages", "Sent"}, "Sent Messages");
  return m;
}

}  // namespace norl::imap
