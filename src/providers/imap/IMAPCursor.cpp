/*
 * Turns sync positions and message locations into text and back, both readers sharing one splitter
 * that drops empty pieces for a cursor but keeps them for a location, where an empty piece is a
 * part not known.
 */
#include "providers/imap/IMAPCursor.h"

#include <vector>

#include "providers/imap/IMAPResponse.h"

namespace norl::imap {
namespace {

std::vector<std::string_view> split(std::string_view s, char sep, bool dropEmpty) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // Runs once more when pos equals the size, so an empty text or a trailing separator still yields
  // a last empty piece: "||" gives three.
  while (pos <= s.size()) {
    const size_t end = std::min(s.find(sep, pos), s.size());
    if (!dropEmpty || end > pos) out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::optional<IMAPCursor> IMAPCursor::parse(std::string_view text) {
  IMAPCursor cursor;
  for (std::string_view segment : split(text, ';', true)) {
    const auto fields = split(segment, ':', true);
    if (fields.size() != 4) return std::nullopt;
    const auto validity = parseUInt32(fields[1]);
    const auto last = parseUInt32(fields[2]);
    const auto first = parseUInt32(fields[3]);
    if (!validity || !last || !first) return std::nullopt;
    // A key that comes twice keeps its later box.
    cursor.boxes.insert_or_assign(std::string(fields[0]), Box{*validity, *last, *first});
  }
  if (cursor.boxes.empty()) return std::nullopt;
  return cursor;
}

std::string IMAPCursor::string() const {
  std::string out;
  for (const auto& [key, box] : boxes) {
    if (!out.empty()) out += ';';
    out += key + ":" + std::to_string(box.validity) + ":" + std::to_string(box.last) + ":" +
           std::to_string(box.first);
  }
  return out;
}

IMAPLocation IMAPLocation::parse(std::string_view id) {
  const auto parts = split(id, '|', false);
  if (parts.size() < 3) return {};
  IMAPLocation l;
  l.uid = parseUInt32(parts.back());
  l.validity = parseUInt32(parts[parts.size() - 2]);
  // All but the last two pieces belong to the mailbox, joined again with the separator they were
  // cut at: "a|b|9|77" gives "a|b", 9 and 77.
  for (size_t i = 0; i + 2 < parts.size(); ++i) {
    if (i) l.mailbox += '|';
    l.mailbox += parts[i];
  }
  return l;
}

std::string IMAPLocation::id() const {
  return mailbox + "|" + (validity ? std::to_string(*validity) : "") + "|" +
         (uid ? std::to_string(*uid) : "");
}

}  // namespace norl::imap
